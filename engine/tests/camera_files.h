// Files as cameras write them, for the cards of the scan tests: photos, motion-JPEG films and a
// finished MP4 whose tables name its frames. Deterministic: each is made from a fixed seed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "engine/source.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn::carve_test {

// A baseline JPEG of about `size` bytes: its headers, entropy-coded data whose FF bytes are
// stuffed as an encoder stuffs them, and the end-of-image marker.
inline Bytes photo(std::uint32_t seed, std::size_t size) {
  Bytes j = hex("FF D8 FF E0 00 10 'JFIF' 00 01 01 00 00 01 00 01 00 00");
  append(j, hex("FF DB 00 43 00"));
  j.resize(j.size() + 64, 0x10);
  append(j, hex("FF C0 00 11 08 00 F0 01 40 03 01 22 00 02 11 01 03 11 01"));
  append(j, hex("FF DA 00 0C 03 01 00 02 11 03 11 00 3F 00"));
  std::mt19937 rng(seed);
  while (j.size() < size) {
    const auto b = static_cast<std::uint8_t>(rng());
    j.push_back(b);
    if (b == 0xFF) j.push_back(0x00);
  }
  append(j, hex("FF D9"));
  return j;
}

inline Bytes le32_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  const Bytes le = le32_bytes(v);
  std::copy(le.begin(), le.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Motion-JPEG films as older compact cameras record them, each frame a whole JPEG. Their
// writers align frames to sectors, so many frames start where a photo could; every other frame
// here does.
inline constexpr int kFrames = 12;

inline Bytes frame(int i) {
  return photo(500 + i, 2500 + 311 * i);
}

struct Film {
  Bytes bytes;
  // Where the frames start on a sector, from the film's start.
  std::vector<std::uint64_t> aligned;
};

// An AVI: header list, movie list of "00dc" chunks (two of them in a "rec " list), index. A
// "JUNK" chunk before every even frame puts its data on a sector.
inline Film mjpeg_avi() {
  Film film;
  Bytes& a = film.bytes;
  a = hex("'RIFF' 00 00 00 00 'AVI ' 'LIST' 44 00 00 00 'hdrl' 'avih' 38 00 00 00");
  a.resize(a.size() + 56, 0);
  append(a, hex("'LIST' 00 00 00 00 'movi'"));
  const std::size_t movi = a.size() - 12;
  std::size_t rec = 0;
  Bytes index;
  for (int i = 0; i < kFrames; ++i) {
    if (i == 4) {
      rec = a.size();
      append(a, hex("'LIST' 00 00 00 00 'rec '"));
    }
    if (i % 2 == 0) {
      const std::size_t pad = (512 - (a.size() + 16) % 512) % 512;
      append(a, hex("'JUNK'"));
      append(a, le32_bytes(static_cast<std::uint32_t>(pad)));
      a.resize(a.size() + pad, 0);
      film.aligned.push_back(a.size() + 8);
    }
    const Bytes f = frame(i);
    append(index, hex("'00dc' 10 00 00 00"));
    append(index, le32_bytes(static_cast<std::uint32_t>(a.size() - movi - 8)));
    append(index, le32_bytes(static_cast<std::uint32_t>(f.size())));
    append(a, hex("'00dc'"));
    append(a, le32_bytes(static_cast<std::uint32_t>(f.size())));
    append(a, f);
    if (f.size() % 2 != 0) a.push_back(0);
    if (i == 5) put_le32(a, rec + 4, static_cast<std::uint32_t>(a.size() - rec - 8));
  }
  put_le32(a, movi + 4, static_cast<std::uint32_t>(a.size() - movi - 8));
  append(a, hex("'idx1'"));
  append(a, le32_bytes(static_cast<std::uint32_t>(index.size())));
  append(a, index);
  put_le32(a, 4, static_cast<std::uint32_t>(a.size() - 8));
  return film;
}

// A QuickTime film: media data, then the movie box with one video track. Its chunks hold
// three frames each (two in the last), each chunk starts on a sector, and its first frame is
// padded to whole sectors: its second frame starts on one too, found only through the size of
// the frame before it.
inline Film mjpeg_mov() {
  Film film;
  Bytes& m = film.bytes;
  m = hex("00 00 00 14 'ftyp' 'qt  ' 00 00 00 00 'qt  '");
  const std::size_t mdat = m.size();
  append(m, hex("00 00 00 00 'mdat'"));
  SampleTable table{{}, {{1, 3}, {4, 2}}, {}};
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = frame(i);
    if (i % 3 == 0) {
      f.resize((f.size() + 511) / 512 * 512, 0);
      m.resize((m.size() + 511) / 512 * 512, 0);
      table.chunks.push_back(static_cast<std::uint32_t>(m.size()));
    }
    if (m.size() % 512 == 0) film.aligned.push_back(m.size());
    table.sizes.push_back(static_cast<std::uint32_t>(f.size()));
    append(m, f);
  }
  put_be32(m, mdat, static_cast<std::uint32_t>(m.size() - mdat));
  append(m, movie_box(table));
  return film;
}

// The sizes of coded video frames from `seed`, as an encoder gives them for a clip of little
// motion: a few KiB each, each its own.
inline std::vector<std::uint32_t> coded_frame_sizes(std::size_t frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> sizes;
  for (std::size_t i = 0; i < frames; ++i) sizes.push_back(3000 + rng() % 5000);
  return sizes;
}

// The chunk offsets of frames of `sizes` laid one after another from `at`, `per_chunk` to a
// chunk.
inline std::vector<std::uint32_t> chunk_offsets(std::uint64_t at,
                                                const std::vector<std::uint32_t>& sizes,
                                                std::uint32_t per_chunk) {
  std::vector<std::uint32_t> chunks;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i % per_chunk == 0) chunks.push_back(static_cast<std::uint32_t>(at));
    at += sizes[i];
  }
  return chunks;
}

// Runs of chunks for `samples` samples, `per_chunk` to a chunk and the rest in the last.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> chunk_runs(std::size_t samples,
                                                                       std::uint32_t per_chunk) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs{{1, per_chunk}};
  const auto rest = static_cast<std::uint32_t>(samples % per_chunk);
  if (rest != 0) runs.push_back({static_cast<std::uint32_t>(samples / per_chunk + 1), rest});
  return runs;
}

// An MP4 as a camera finishes it: ftyp, the media data of `frames` coded frames, then the
// movie box, whose one track names every frame, ten to a chunk.
inline Bytes finished_mp4(std::size_t frames, std::uint32_t seed) {
  constexpr std::uint32_t kPerChunk = 10;
  Bytes m = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42'");
  const std::size_t mdat = m.size();
  append(m, hex("00 00 00 00 'mdat'"));
  SampleTable table;
  table.sizes = coded_frame_sizes(frames, seed);
  table.chunks = chunk_offsets(m.size(), table.sizes, kPerChunk);
  table.runs = chunk_runs(frames, kPerChunk);
  for (std::size_t i = 0; i < frames; ++i) append(m, noise(table.sizes[i], seed + i));
  put_be32(m, mdat, static_cast<std::uint32_t>(m.size() - mdat));
  append(m, movie_box(table));
  return m;
}

}  // namespace tsn::carve_test
