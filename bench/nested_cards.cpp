#include "bench/nested_cards.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

namespace tsn::bench {
namespace {

constexpr std::uint64_t kCardSize = kNestedCardSize;
// The nested headers stand at consecutive sectors from here, as files written one after the
// other near the start of a card would.
constexpr std::uint64_t kHeadersAt = 1 * kMiB;

void put_le(Bytes& b, std::uint64_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be32(Bytes& b, std::uint64_t at, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
void put_text(Bytes& b, std::uint64_t at, const char* text) {
  std::memcpy(b.data() + at, text, std::strlen(text));
}

std::uint64_t header_at(std::uint64_t k) {
  return kHeadersAt + k * kSector;
}

// ---- Films.

constexpr std::uint64_t kBoxHeader = 8;
constexpr std::uint64_t kFtypSize = 24;
constexpr std::uint64_t kMovieAt = 64 * kMiB;
constexpr std::uint64_t kMovieSize = 64 * kMiB;
// What a track's sample table spends besides its entries: stsc with its one run, and the
// fields of stco and stsz.
constexpr std::uint64_t kTableFixed = 28 + 16 + 20;

void put_box(Bytes& b, std::uint64_t at, std::uint64_t size, const char* type) {
  put_be32(b, at, size);
  put_text(b, at + 4, type);
}

void put_ftyp(Bytes& card, std::uint64_t at) {
  put_box(card, at, kFtypSize, "ftyp");
  put_text(card, at + 8, "isom");
  put_be32(card, at + 12, 0x200);
  put_text(card, at + 16, "isommp42");
}

// The samples a track of `size` bytes holds behind `boxes` box headers.
constexpr std::uint64_t samples_fitting(std::uint64_t size, std::uint64_t boxes) {
  return (size - boxes * kBoxHeader - kTableFixed) / 8;
}

// The boxes `nest` at `at`, one inside the other and each running to `end`, the last a sample
// table (stbl) of `samples` samples one a chunk, each of `sample_bytes`, the i-th at offset(i)
// from its film's start: the walk reads every entry of the chunk offsets and the sizes.
// Answers where the table ends.
// With `sizes_listed` false, stsz gives the one size all samples share instead of a list.
template <class Offset>
std::uint64_t put_track(Bytes& card, std::uint64_t at, std::uint64_t end,
                        std::initializer_list<const char*> nest, std::uint64_t samples,
                        std::uint64_t sample_bytes, Offset offset, bool sizes_listed = true) {
  for (const char* type : nest) {
    put_box(card, at, end - at, type);
    at += kBoxHeader;
  }
  put_box(card, at, 28, "stsc");
  put_be32(card, at + 8, 0);
  put_be32(card, at + 12, 1);
  put_be32(card, at + 16, 1);  // from the first chunk on,
  put_be32(card, at + 20, 1);  // one sample a chunk,
  put_be32(card, at + 24, 1);  // of the first description
  at += 28;
  put_box(card, at, 16 + 4 * samples, "stco");
  put_be32(card, at + 8, 0);
  put_be32(card, at + 12, samples);
  for (std::uint64_t i = 0; i < samples; ++i) put_be32(card, at + 16 + 4 * i, offset(i));
  at += 16 + 4 * samples;
  const std::uint64_t listed = sizes_listed ? samples : 0;
  put_box(card, at, 20 + 4 * listed, "stsz");
  put_be32(card, at + 8, 0);
  put_be32(card, at + 12, sizes_listed ? 0 : sample_bytes);  // 0: sizes of their own, listed
  put_be32(card, at + 16, samples);
  for (std::uint64_t i = 0; i < listed; ++i) put_be32(card, at + 20 + 4 * i, sample_bytes);
  return at + 20 + 4 * listed;
}

// Samples 16 bytes apart from 40 bytes into whichever film reads them: never on a sector, so
// none is a part of a film's own for the pass to skip.
std::uint64_t off_sector_sample(std::uint64_t i) {
  return 40 + 16 * i;
}

// ---- AVIs.

void put_riff(Bytes& card, std::uint64_t at, std::uint64_t end) {
  put_text(card, at, "RIFF");
  put_le(card, at + 4, end - at - 8, 4);
  put_text(card, at + 8, "AVI ");
}

void put_list(Bytes& card, std::uint64_t at, std::uint64_t end, const char* type) {
  put_text(card, at, "LIST");
  put_le(card, at + 4, end - at - 8, 4);
  put_text(card, at + 8, type);
}

void put_chunk(Bytes& card, std::uint64_t at, std::uint64_t data_bytes, const char* id) {
  put_text(card, at, id);
  put_le(card, at + 4, data_bytes, 4);
}

// ---- TIFFs: little-endian, each directory an 8-bit grey picture one strip a row.

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;

struct DirEntry {
  std::uint16_t tag, type;
  std::uint64_t count, value;
};

void put_tiff_header(Bytes& card, std::uint64_t at, std::uint64_t first_directory) {
  put_text(card, at, "II*");
  card[at + 3] = 0;
  put_le(card, at + 4, first_directory, 4);
}

// `next` is the next directory's offset.
void put_directory(Bytes& card, std::uint64_t at, std::span<const DirEntry> entries,
                   std::uint64_t next) {
  put_le(card, at, entries.size(), 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DirEntry& e = entries[i];
    const std::uint64_t p = at + 2 + 12 * i;
    put_le(card, p, e.tag, 2);
    put_le(card, p + 2, e.type, 2);
    put_le(card, p + 4, e.count, 4);
    put_le(card, p + 8, e.value, 4);
  }
  put_le(card, at + 2 + 12 * entries.size(), next, 4);
}

// A picture of `rows` rows of `row_bytes`, whose strips' offsets and byte counts are LONGs
// listed at `offsets` and `counts` from the file's start.
std::vector<DirEntry> grey_strips(std::uint64_t rows, std::uint64_t row_bytes,
                                  std::uint64_t offsets, std::uint64_t counts) {
  return {
      {256, kShort, 1, row_bytes}, {257, kLong, 1, rows}, {258, kShort, 1, 8},
      {259, kShort, 1, 1},         {262, kShort, 1, 1},   {273, kLong, rows, offsets},
      {277, kShort, 1, 1},         {278, kLong, 1, 1},    {279, kLong, rows, counts},
  };
}

// Fills `values` LONGs from `at` with one value.
void put_longs(Bytes& card, std::uint64_t at, std::uint64_t values, std::uint64_t value) {
  for (std::uint64_t i = 0; i < values; ++i) put_le(card, at + 4 * i, value, 4);
}

// ---- The first films, AVIs and TIFFs: every header leads its walk through one structure.

// A moov whose one track's sample table holds a chunk offset and a sample size for each of its
// millions of samples: the whole box is read and every entry walked.
void put_movie(Bytes& card, std::uint64_t at) {
  put_track(card, at, at + kMovieSize, {"moov", "trak", "mdia", "minf", "stbl"},
            samples_fitting(kMovieSize, 5), 16, off_sector_sample);
}

constexpr std::uint64_t kAvis = 1000;
constexpr std::uint64_t kMovieListAt = kHeadersAt + 1 * kMiB;
constexpr std::uint64_t kMovieChunks = 5'200'000;

constexpr std::uint64_t kStrips = 1'048'576;
constexpr std::uint64_t kChain = 64;
// Offsets from the first header's start.
constexpr std::uint64_t kDirectoriesAt = 64 << 10;
constexpr std::uint64_t kStripOffsetsAt = 1 * kMiB;
constexpr std::uint64_t kStripCountsAt = 6 * kMiB;
// Every strip is the same 16 bytes of the header's own sector: the file's parts begin before
// the next header, so each header after the first is still asked about.
constexpr std::uint64_t kStripAt = 16;
constexpr std::uint64_t kStripBytes = 16;

}  // namespace

// Each a 24-byte ftyp, then an mdat whose size ends it where the shared moov begins, so that
// each film is whole and reaches past every header after its own.
Bytes nested_films(std::uint64_t headers) {
  Bytes card = noise_image(kCardSize);
  for (std::uint64_t k = 0; k < headers; ++k) {
    const std::uint64_t at = header_at(k);
    put_ftyp(card, at);
    put_box(card, at + kFtypSize, kMovieAt - (at + kFtypSize), "mdat");
  }
  put_movie(card, kMovieAt);
  return card;
}

// A RIFF form at each header whose first chunk, a LIST 'hdrl', reaches the one LIST 'movi'.
Bytes nested_avis() {
  Bytes card = noise_image(kCardSize);
  const std::uint64_t list_end = kMovieListAt + 12 + 8 * kMovieChunks;
  put_list(card, kMovieListAt, list_end, "movi");
  for (std::uint64_t i = 0; i < kMovieChunks; ++i) {
    put_chunk(card, kMovieListAt + 12 + 8 * i, 0, "00dc");  // a video frame's chunk, empty
  }
  for (std::uint64_t k = 0; k < kAvis; ++k) {
    const std::uint64_t at = header_at(k);
    put_riff(card, at, list_end);
    put_list(card, at + 12, kMovieListAt, "hdrl");
  }
  return card;
}

// Offsets count from each file's own start, so the next-directory offsets that chain the first
// file's 64 directories lead the k-th file k sectors further at every step: the directories
// stand one a sector, in a ladder long enough that every file's chain meets 64 of them. The
// strip lists hold one value throughout and run on past the first file's million entries, so
// every file reads a million strips wherever its view of them begins.
Bytes crafted_tiffs(std::uint64_t headers) {
  Bytes card = noise_image(kCardSize);
  for (std::uint64_t k = 0; k < headers; ++k) {
    put_tiff_header(card, header_at(k), kDirectoriesAt - k * kSector);
  }
  const std::vector<DirEntry> entries =
      grey_strips(kStrips, kStripBytes, kStripOffsetsAt, kStripCountsAt);
  const std::uint64_t rungs = (kChain - 1) * headers + 1;
  for (std::uint64_t i = 0; i < rungs; ++i) {
    const std::uint64_t next = i + 1 < rungs ? kDirectoriesAt + (i + 1) * kSector : 0;
    put_directory(card, kHeadersAt + kDirectoriesAt + i * kSector, entries, next);
  }
  const std::uint64_t values = kStrips + (headers - 1) * (kSector / 4);
  put_longs(card, kHeadersAt + kStripOffsetsAt, values, kStripAt);
  put_longs(card, kHeadersAt + kStripCountsAt, values, kStripBytes);
  return card;
}

// ---- Files each with a structure of its own, nested in one another.

namespace {

// `films` films of an ftyp, an empty movie box and a media box that runs to `end`, one a
// sector on a card of `size`: film k+1 lies in film k's media data.
// With `end` 0, each media box is of size 0, which runs to the end of the file.
Bytes empty_movie_films(std::uint64_t size, std::uint64_t end, std::uint64_t films) {
  Bytes card = noise_image(size);
  for (std::uint64_t k = 0; k < films; ++k) {
    const std::uint64_t at = header_at(k);
    put_ftyp(card, at);
    put_box(card, at + kFtypSize, kBoxHeader, "moov");
    const std::uint64_t media = at + kFtypSize + kBoxHeader;
    put_box(card, media, end == 0 ? 0 : end - media, "mdat");
  }
  return card;
}

}  // namespace

// Each film's walk ends at the card's end.
Bytes tiny_films(std::uint64_t films) {
  return empty_movie_films(kCardSize, kCardSize, films);
}

namespace {

// Each film's moov and the free box that leads it to the shared track take this much before
// the track: later films' moovs start earlier, so no film's moov starts inside the moov of a
// film before it, and each film's walk reads the whole track again.
constexpr std::uint64_t kMovieHeaders = 2 * kBoxHeader;
constexpr std::uint64_t kSharedTrackAt = kMovieAt + 4096;

}  // namespace

// Each an ftyp, an mdat that reaches its moov, and the moov, whose first box is a free box as
// long as the moov headers of the films before it, so that its second is the shared track.
Bytes shared_track_films(std::uint64_t films) {
  Bytes card = noise_image(kCardSize);
  const std::uint64_t track_end = kMovieAt + kMovieSize;
  for (std::uint64_t k = 0; k < films; ++k) {
    const std::uint64_t at = header_at(k);
    const std::uint64_t movie = kSharedTrackAt - kMovieHeaders * (k + 1);
    put_ftyp(card, at);
    put_box(card, at + kFtypSize, movie - (at + kFtypSize), "mdat");
    put_box(card, movie, track_end - movie, "moov");
    put_box(card, movie + kBoxHeader, kSharedTrackAt - (movie + kBoxHeader), "free");
  }
  put_track(card, kSharedTrackAt, track_end, {"trak", "mdia", "minf", "stbl"},
            samples_fitting(track_end - kSharedTrackAt, 4), 16, off_sector_sample);
  return card;
}

namespace {

constexpr std::uint64_t kOwnSamples = 65536;
// Every film's frames are the same sectors of the card, one a sector from here; their offsets
// differ from film to film, as each counts from its own film's start.
constexpr std::uint64_t kFramesAt = 4 * kMiB;
constexpr std::uint64_t kOwnMoviesAt = 40 * kMiB;
constexpr std::uint64_t kOwnMovieSize = 5 * kBoxHeader + kTableFixed + 8 * kOwnSamples;
// A sector's worth of noise after each moov ends the film there: noise is no top-level box.
constexpr std::uint64_t kOwnMovieSlot = (kOwnMovieSize / kSector + 2) * kSector;

}  // namespace

// Each an ftyp, an mdat that reaches its moov, and the moov; the moovs stand one after the
// other from 40 MiB on, so each film's media data holds the moovs of the films before it.
Bytes own_track_films(std::uint64_t films) {
  Bytes card = noise_image(kCardSize);
  for (std::uint64_t k = 0; k < films; ++k) {
    const std::uint64_t at = header_at(k);
    const std::uint64_t movie = kOwnMoviesAt + k * kOwnMovieSlot;
    put_ftyp(card, at);
    put_box(card, at + kFtypSize, movie - (at + kFtypSize), "mdat");
    put_track(card, movie, movie + kOwnMovieSize, {"moov", "trak", "mdia", "minf", "stbl"},
              kOwnSamples, kSector, [&](std::uint64_t i) { return kFramesAt + i * kSector - at; });
  }
  return card;
}

namespace {

// Each tail film's movie box, its one track's chunk offsets listed and one sample size for all.
constexpr std::uint64_t kTailMovieSize = 5 * kBoxHeader + kTableFixed + 4 * kOwnSamples;
// What each tail film's media box declares from the film's start, and where its first sample
// lies: the films after it, a slot apart, stand in its frames.
constexpr std::uint64_t kTailDeclared = 33 * kMiB;
constexpr std::uint64_t kTailFramesAt =
    (kFtypSize + kTailMovieSize + kBoxHeader) / kSector * kSector + kSector;
constexpr std::uint64_t kTailFilmSlot = 300 << 10;

}  // namespace

// Each an ftyp, its movie box, then its media box, as a camera that writes the movie box first
// does. No box follows where each media box declares its end, so its frames are vouched for
// by nothing: each film opens a tail that the pass searches, with 65,536 parts of its own.
Bytes tail_films(std::uint64_t films) {
  Bytes card = noise_image(kCardSize);
  for (std::uint64_t k = 0; k < films; ++k) {
    const std::uint64_t at = kHeadersAt + k * kTailFilmSlot;
    put_ftyp(card, at);
    const std::uint64_t media = put_track(
        card, at + kFtypSize, at + kFtypSize + kTailMovieSize,
        {"moov", "trak", "mdia", "minf", "stbl"}, kOwnSamples, kSector,
        [](std::uint64_t i) { return kTailFramesAt + i * kSector; }, false);
    put_box(card, media, at + kTailDeclared - media, "mdat");
  }
  return card;
}

namespace {

// Where the lists all the TIFFs name lie, absolute: strip offsets and byte counts, then tile
// offsets and byte counts.
constexpr std::uint64_t kSharedListsAt = kHeadersAt + 1 * kMiB;
constexpr std::uint64_t kListBytes = 4 * kStrips;
// From each header, past the last header.
constexpr std::uint64_t kOwnDirectoryAt = 256 << 10;

}  // namespace

// Each TIFF's directory stands in a sector of its own, as far after its header as any, and names
// the shared lists by their offsets from its own start. Each names its tiles too, so that each
// file's strips and tiles together are as many as the walk reads of one file.
Bytes shared_list_tiffs(std::uint64_t tiffs) {
  Bytes card = noise_image(kCardSize);
  for (std::uint64_t k = 0; k < tiffs; ++k) {
    const std::uint64_t at = header_at(k);
    const std::uint64_t lists = kSharedListsAt - at;
    std::vector<DirEntry> entries = grey_strips(kStrips, kStripBytes, lists, lists + kListBytes);
    entries.push_back({322, kShort, 1, kStripBytes});
    entries.push_back({323, kShort, 1, 1});
    entries.push_back({324, kLong, kStrips, lists + 2 * kListBytes});
    entries.push_back({325, kLong, kStrips, lists + 3 * kListBytes});
    put_tiff_header(card, at, kOwnDirectoryAt);
    put_directory(card, at + kOwnDirectoryAt, entries, 0);
  }
  for (std::uint64_t list = 0; list < 4; ++list) {
    put_longs(card, kSharedListsAt + list * kListBytes, kStrips,
              list % 2 == 0 ? kStripAt : kStripBytes);
  }
  return card;
}

namespace {

// A TIFF of two strips: the first in its header's sector, past its directory and lists, so
// that the next header is in the stretch the file does not account for; the last here.
constexpr std::uint64_t kEndStripAt = kCardSize - 64 * 1024;
constexpr std::uint64_t kEndRowBytes = 64;
constexpr std::uint64_t kEndDirectory = 8;
constexpr std::uint64_t kEndOffsets = 128;
constexpr std::uint64_t kEndCounts = 136;
constexpr std::uint64_t kEndFirstStrip = 160;

}  // namespace

Bytes tiffs_to_end(std::uint64_t tiffs) {
  Bytes card = noise_image(kCardSize);
  const std::vector<DirEntry> entries = grey_strips(2, kEndRowBytes, kEndOffsets, kEndCounts);
  for (std::uint64_t k = 0; k < tiffs; ++k) {
    const std::uint64_t at = header_at(k);
    put_tiff_header(card, at, kEndDirectory);
    put_directory(card, at + kEndDirectory, entries, 0);
    put_le(card, at + kEndOffsets, kEndFirstStrip, 4);
    put_le(card, at + kEndOffsets + 4, kEndStripAt - at, 4);
    put_longs(card, at + kEndCounts, 2, kEndRowBytes);
  }
  return card;
}

namespace {

constexpr std::uint64_t kOwnChunks = 16;
constexpr std::uint64_t kOwnChunkBytes = 16;

}  // namespace

// Each a RIFF form with an empty LIST 'hdrl' and a LIST 'movi' to the card's end, holding a
// few chunks of video in the header's own sector and then one chunk of sound to the end,
// whose data holds the AVIs after it.
Bytes own_list_avis(std::uint64_t avis) {
  Bytes card = noise_image(kCardSize);
  for (std::uint64_t k = 0; k < avis; ++k) {
    const std::uint64_t at = header_at(k);
    put_riff(card, at, kCardSize);
    put_list(card, at + 12, at + 24, "hdrl");
    put_list(card, at + 24, kCardSize, "movi");
    std::uint64_t chunk = at + 36;
    for (std::uint64_t i = 0; i < kOwnChunks; ++i, chunk += 8 + kOwnChunkBytes) {
      put_chunk(card, chunk, kOwnChunkBytes, "00dc");
    }
    put_chunk(card, chunk, kCardSize - chunk - 8, "01wb");
  }
  return card;
}

namespace {

// trak, mdia, minf and stbl around an stco of no entries: its version, flags and count.
constexpr std::uint64_t kEmptyTrack = 4 * kBoxHeader + kBoxHeader + 8;

}  // namespace

// An ftyp, an mdat that reaches the moov at 64 MiB, and the moov, whose 64 MiB of contents are
// empty tracks and a free box for the bytes left over.
Bytes packed_movie_film() {
  Bytes card = noise_image(kCardSize);
  put_ftyp(card, kHeadersAt);
  put_box(card, kHeadersAt + kFtypSize, kMovieAt - (kHeadersAt + kFtypSize), "mdat");
  const std::uint64_t end = kMovieAt + kBoxHeader + kMovieSize;
  put_box(card, kMovieAt, end - kMovieAt, "moov");
  std::uint64_t at = kMovieAt + kBoxHeader;
  for (; at + kEmptyTrack <= end; at += kEmptyTrack) {
    const std::uint64_t track_end = at + kEmptyTrack;
    std::uint64_t box = at;
    for (const char* type : {"trak", "mdia", "minf", "stbl"}) {
      put_box(card, box, track_end - box, type);
      box += kBoxHeader;
    }
    put_box(card, box, track_end - box, "stco");
    put_be32(card, box + 8, 0);
    put_be32(card, box + 12, 0);
  }
  if (at < end) put_box(card, at, end - at, "free");
  return card;
}

// Every walk steps through the boxes of the sectors after its own, one free box at a time,
// until it gives up on the number of boxes or meets the card's end, and finds no film.
Bytes endless_ftyps() {
  Bytes card(kCardSize);
  for (std::uint64_t at = 0; at < kCardSize; at += kSector) {
    put_ftyp(card, at);
    for (std::uint64_t box = at + kFtypSize; box < at + kSector; box += kBoxHeader) {
      put_box(card, box, kBoxHeader, "free");
    }
  }
  return card;
}

namespace {

constexpr std::uint64_t kCutCardSize = kCutHeaderCardSize;
// Where every cut recording's declared size ends: short of the card's end by a stretch that is
// no whole number of sectors, as a recorder's placeholder would be.
constexpr std::uint64_t kDeclaredEnd = kCutCardSize - 40'000;

// A RIFF form of 'WAVE' with a PCM format chunk, 16-bit stereo at 48 kHz, and a data chunk
// last whose size, like the form's, runs to `end`; the card's noise for samples.
void put_wav(Bytes& card, std::uint64_t at, std::uint64_t end) {
  put_text(card, at, "RIFF");
  put_le(card, at + 4, end - at - 8, 4);
  put_text(card, at + 8, "WAVEfmt ");
  put_le(card, at + 16, 16, 4);
  put_le(card, at + 20, 1, 2);  // PCM,
  put_le(card, at + 22, 2, 2);  // two channels,
  put_le(card, at + 24, 48000, 4);
  put_le(card, at + 28, 48000 * 4, 4);
  put_le(card, at + 32, 4, 2);
  put_le(card, at + 34, 16, 2);  // of 16 bits
  put_text(card, at + 36, "data");
  put_le(card, at + 40, end - at - 44, 4);
}

// A cut recording's header, its sizes running to the declared end.
void put_cut_wav(Bytes& card, std::uint64_t at) {
  put_wav(card, at, kDeclaredEnd);
}

}  // namespace

Bytes cut_wavs(std::uint64_t wavs) {
  Bytes card = noise_image(kCutCardSize);
  for (std::uint64_t k = 0; k < wavs; ++k) put_cut_wav(card, header_at(k));
  return card;
}

Bytes cut_wav_bursts(std::uint64_t burst) {
  Bytes card = noise_image(kCutCardSize);
  for (std::uint64_t k = 0; k + burst <= kCutHeaderSpan / kSector; k += kBurstPeriod / kSector) {
    for (std::uint64_t i = 0; i < burst; ++i) put_cut_wav(card, header_at(k + i));
  }
  return card;
}

Bytes cut_wavs_alternating() {
  Bytes card = noise_image(kCutCardSize);
  for (std::uint64_t k = 0; k < kCutHeaderSpan / kSector; ++k) {
    const std::uint64_t at = header_at(k);
    if (k % 2 == 0) {
      put_cut_wav(card, at);
    } else {
      put_wav(card, at, at + kSector);
    }
  }
  return card;
}

namespace {

// An AIFF form with a 16-bit stereo common chunk at 48 kHz and its sound data last, running to
// `end`; the card's noise for samples.
void put_aiff(Bytes& card, std::uint64_t at, std::uint64_t end) {
  put_text(card, at, "FORM");
  put_be32(card, at + 4, end - at - 8);
  put_text(card, at + 8, "AIFFCOMM");
  put_be32(card, at + 16, 18);
  put_be32(card, at + 20, 0x00020000);  // two channels, then the frames' count,
  put_be32(card, at + 24, 0x00000010);  // of 16 bits,
  put_be32(card, at + 28, 0x400EBB80);  // 48 kHz as an 80-bit float
  put_be32(card, at + 32, 0);
  card[at + 36] = card[at + 37] = 0;
  put_text(card, at + 38, "SSND");
  put_be32(card, at + 42, end - at - 46);
  put_be32(card, at + 46, 0);
  put_be32(card, at + 50, 0);
}

// An ftyp, an empty movie box, and a media box that runs to `end`.
void put_empty_film(Bytes& card, std::uint64_t at, std::uint64_t end) {
  put_ftyp(card, at);
  put_box(card, at + kFtypSize, kBoxHeader, "moov");
  const std::uint64_t media = at + kFtypSize + kBoxHeader;
  put_box(card, media, end - media, "mdat");
}

// Writes a header at `at` declaring `declared` bytes with `put`, one a sector from
// kDeclaringHeadersAt on, as far as the declared sizes fit on the card.
template <class Put>
Bytes declaring_card(std::uint64_t declared, Put put) {
  Bytes card = noise_image(kDeclaringCardSize);
  std::uint64_t k = 0;
  for (std::uint64_t at = kDeclaringHeadersAt; at + declared <= kDeclaringCardSize;
       at += kSector, ++k) {
    put(card, at, at + declared, k);
  }
  return card;
}

}  // namespace

Bytes declaring_wavs(std::uint64_t declared) {
  return declaring_card(declared, [](Bytes& card, std::uint64_t at, std::uint64_t end,
                                     std::uint64_t) { put_wav(card, at, end); });
}

Bytes declaring_kinds(std::uint64_t declared) {
  return declaring_card(declared,
                        [](Bytes& card, std::uint64_t at, std::uint64_t end, std::uint64_t k) {
                          if (k % 3 == 0) {
                            put_wav(card, at, end);
                          } else if (k % 3 == 1) {
                            put_aiff(card, at, end);
                          } else {
                            put_empty_film(card, at, end);
                          }
                        });
}

Bytes declaring_wav_bursts(std::uint64_t burst) {
  Bytes card = noise_image(kDeclaringCardSize);
  const std::uint64_t span = (burst - 1) * kSector;
  for (std::uint64_t at = kDeclaringHeadersAt; at + span + kBurstPeriod <= kDeclaringCardSize;
       at += span + kBurstPeriod) {
    for (std::uint64_t i = 0; i < burst; ++i) {
      put_wav(card, at + i * kSector, at + i * kSector + kBurstPeriod);
    }
  }
  return card;
}

// Like tiny_films, on the smaller card, with each media box ending at the declared end.
Bytes cut_films(std::uint64_t films) {
  return empty_movie_films(kCutCardSize, kDeclaredEnd, films);
}

Bytes films_to_the_end(std::uint64_t films) {
  return empty_movie_films(kCutCardSize, 0, films);
}

namespace {

// Where the chain begins, past the last header, and where it ends: the first AVI's movie list,
// on a 4 KiB boundary as a cluster of the card would be.
constexpr std::uint64_t kChainAt = kHeadersAt + 3 * kMiB;
constexpr std::uint64_t kChainEnd = kChainAt + 8 * kMiB;
constexpr std::uint64_t kChainFrames = 8;
constexpr std::uint64_t kChainFrameBytes = 4000;

}  // namespace

// Each header a RIFF form to the end of the first AVI's movie list, whose first chunk, a LIST
// 'hdrl', ends where the chain begins; the chain is empty JUNK chunks at the form's top level.
Bytes avis_over_one_chain(std::uint64_t headers) {
  Bytes card = noise_image(kChainCardSize);
  for (std::uint64_t at = kChainAt; at < kChainEnd; at += 8) put_chunk(card, at, 0, "JUNK");
  std::uint64_t frame = kChainEnd + 12;
  for (std::uint64_t i = 0; i < kChainFrames; ++i, frame += 8 + kChainFrameBytes) {
    put_chunk(card, frame, kChainFrameBytes, "00dc");  // the frame's bytes are the card's noise
  }
  put_list(card, kChainEnd, frame, "movi");
  put_riff(card, kHeadersAt, frame);
  put_list(card, kHeadersAt + 12, kChainEnd, "hdrl");
  for (std::uint64_t k = 1; k <= headers; ++k) {
    const std::uint64_t at = header_at(k);
    put_riff(card, at, frame);
    put_list(card, at + 12, kChainAt, "hdrl");
  }
  return card;
}

}  // namespace tsn::bench
