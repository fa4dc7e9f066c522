// Small writers of the audio streams the media carver walks, for its tests: MPEG audio and
// ADTS frames, the tags around them, and tiny FLAC streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn::carve_test {

// One frame: its header, then filler up to its length. The walks never look inside a frame.
inline Bytes audio_frame(const Bytes& header, std::size_t length) {
  Bytes f = header;
  f.resize(length, 0x5A);
  return f;
}

inline Bytes audio_frames(const Bytes& header, std::size_t length, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) append(out, audio_frame(header, length));
  return out;
}

// The header of an ADTS frame of `length` bytes: AAC LC, two channels.
inline Bytes adts_header(std::size_t length, bool protection_absent = true,
                         std::uint8_t rate_index = 4, std::uint8_t id = 0) {
  return {0xFF,
          static_cast<std::uint8_t>(0xF0 | (id << 3) | (protection_absent ? 1 : 0)),
          static_cast<std::uint8_t>(0x40 | (rate_index << 2)),
          static_cast<std::uint8_t>(0x80 | ((length >> 11) & 3)),
          static_cast<std::uint8_t>(length >> 3),
          static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
          0xFC};
}

inline constexpr std::uint8_t kId3Footer = 0x10;

// An ID3v2 tag whose body (after the 10-byte header) is `size` bytes; with the footer flag a
// 10-byte footer follows the body.
inline Bytes id3v2(std::uint32_t size, std::uint8_t version = 3, std::uint8_t flags = 0) {
  const Bytes size_bytes = {static_cast<std::uint8_t>((size >> 21) & 0x7F),
                            static_cast<std::uint8_t>((size >> 14) & 0x7F),
                            static_cast<std::uint8_t>((size >> 7) & 0x7F),
                            static_cast<std::uint8_t>(size & 0x7F)};
  Bytes tag = hex("'ID3'");
  append(tag, Bytes{version, 0, flags});
  append(tag, size_bytes);
  tag.resize(tag.size() + size, 0x41);
  if ((flags & kId3Footer) != 0) {
    append(tag, hex("'3DI'"));
    append(tag, Bytes{version, 0, flags});
    append(tag, size_bytes);
  }
  return tag;
}

inline Bytes id3v1() {
  Bytes tag = hex("'TAG'");
  tag.resize(128, 0x20);
  return tag;
}

// An APE tag that opens with its 32-byte header; `size` counts the items and the footer
// after it, as the header's size field does.
inline Bytes ape_tag(std::uint32_t size, bool header_flag = true) {
  Bytes tag = hex("'APETAGEX' D0 07 00 00");
  for (int i = 0; i < 4; ++i) tag.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  append(tag, hex("01 00 00 00 00 00 00"));
  tag.push_back(header_flag ? 0xA0 : 0x80);
  tag.resize(32 + size, 0);
  return tag;
}

// ---- FLAC ----

// The frame header checksum: polynomial 07, from 0, most significant bit first.
inline std::uint8_t flac_crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : crc << 1;
  }
  return crc;
}

// The whole-frame checksum: polynomial 8005, from 0, most significant bit first.
inline std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x8005)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

inline constexpr std::uint32_t kFlacBlock = 16;

// "fLaC" and a lone STREAMINFO of 16-sample blocks, 44.1 kHz, one channel.
inline Bytes flac_header(std::uint64_t total_samples, std::uint32_t bits_per_sample = 16) {
  Bytes h = hex("'fLaC' 80 00 00 22 00 10 00 10 00 00 00 00 00 00");
  const std::uint64_t packed =
      std::uint64_t{44100} << 44 | std::uint64_t{bits_per_sample - 1} << 36 | total_samples;
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(packed >> (8 * i)));
  h.resize(h.size() + 16, 0);  // no digest of the samples
  return h;
}

// A frame of 16 samples of one 16-bit value in one constant subframe.
inline Bytes flac_frame(std::uint8_t number, std::uint16_t value, int crc16_error = 0) {
  Bytes f = {0xFF, 0xF8, 0x69, 0x08, number, kFlacBlock - 1};
  f.push_back(flac_crc8(f));
  append(f, Bytes{0x00, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
  const auto crc = static_cast<std::uint16_t>(flac_crc16(f) + crc16_error);
  append(f, be16(crc));
  return f;
}

inline Bytes flac_stream(std::uint64_t total_samples, int frames) {
  Bytes s = flac_header(total_samples);
  for (int i = 0; i < frames; ++i) {
    append(s, flac_frame(static_cast<std::uint8_t>(i), static_cast<std::uint16_t>(1000 * i)));
  }
  return s;
}

// ---- Running the carver ----

// One stream through carve_media_file in the deep pass and in verify mode, planted after noise
// at an offset that is no multiple of a sector, and read through windows that end inside its
// headers as well as one that holds it all.
struct AudioCase {
  const char* name;
  Bytes file;
  Carved want;
  // What verify mode finds, when it is not `want`.
  std::optional<Carved> verified = std::nullopt;
  // Noise after the stream, so a walk that runs on finds no end by luck.
  bool trailing = true;
};

inline constexpr std::uint64_t kAudioAt = 1536 + 44;

inline Bytes audio_image(const Bytes& file, bool trailing) {
  Bytes image = noise(kAudioAt, 41);
  append(image, file);
  if (trailing) append(image, noise(700, 42));
  return image;
}

inline void run_audio_cases(MediaKind kind, std::span<const AudioCase> cases) {
  for (const AudioCase& c : cases) {
    const Bytes image = audio_image(c.file, c.trailing);
    for (bool verify : {false, true}) {
      const Carved& want = verify ? c.verified.value_or(c.want) : c.want;
      for (std::uint64_t capacity : {std::uint64_t{1} << 20, 5ul, 7ul, 64ul}) {
        VecSource source(image);
        WindowReader window(source, capacity);
        auto got = carve_media_file(window, kAudioAt, kind, verify);
        ASSERT_TRUE(got.ok()) << c.name;
        EXPECT_EQ(got.value().ext, want.ext)
            << c.name << (verify ? " verified" : "") << " window " << capacity;
        if (want.found()) {
          EXPECT_EQ(got.value().length, want.length)
              << c.name << (verify ? " verified" : "") << " window " << capacity;
        }
      }
    }
  }
}

}  // namespace tsn::carve_test
