// Cards on which one file's headers repeat at sector after sector, each copy leading to the
// same structure further on: the first header's file is the one on the card, and the copies
// inside it are pieces of it. They are not reported, and they cost the pass no more than the
// bytes they lie in: the structure they share sits in a later chunk than the headers, so every
// copy that walked it again would read it again from the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/internal/carve.h"
#include "engine/internal/formats.h"
#include "engine/internal/pass_memory.h"
#include "engine/scan.h"
#include "engine/source.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/camera_files.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/fs_fixture.h"
#include "engine/tests/scan_fixtures.h"
#include "engine/tests/tiff_fixtures.h"

namespace tsn::carve_test {
namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMiB = 1 << 20;
// Headers at consecutive sectors from the card's start.
constexpr std::uint32_t kCopies = 24;
// Where the structure they share begins: past the chunk the headers lie in.
constexpr std::uint64_t kShared = kDeepChunk + 8 * kSector;
// The pass reads the card once, the first file's walk the shared structure once more, and a
// copy's walk may read a window's worth where it meets that structure; a copy that walked the
// structure again would read it again, many times the card in all.
constexpr std::uint64_t kReadsPerCard = 5;

struct NestedCard {
  const char* name;
  Bytes bytes;
  // The length of the file the first header starts.
  std::uint64_t length;
  std::string ext;
};

struct Scanned {
  std::vector<FoundFile> found;
  std::uint64_t bytes_read = 0;
};

Scanned scan_bytes(Bytes bytes) {
  auto source =
      std::make_shared<testing::RecordingSource>(std::make_shared<VecSource>(std::move(bytes)));
  std::vector<FoundFile> found = scan_found(source);
  return {std::move(found), source->bytes_read.load()};
}

// Films as a camera writes them: ftyp, media data, then the movie box, whose one track's
// samples are eight bytes each, from the sector after the last header on. Each header's media
// box reaches the one movie box, a few MiB long.
NestedCard nested_mp4s() {
  const Bytes ftyp = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42'");
  Bytes card = noise(kShared, 71);
  const std::uint64_t media = kCopies * kSector;
  SampleTable table{{static_cast<std::uint32_t>(media)}, {{1, 0}}, {}};
  table.sizes.assign((kShared - media) / 8, 8);
  table.runs[0].second = static_cast<std::uint32_t>(table.sizes.size());
  for (std::uint64_t k = 0; k < kCopies; ++k) {
    const std::uint64_t at = k * kSector;
    std::copy(ftyp.begin(), ftyp.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
    put_be32(card, at + ftyp.size(), static_cast<std::uint32_t>(kShared - at - ftyp.size()));
    std::copy_n("mdat", 4, card.begin() + static_cast<std::ptrdiff_t>(at + ftyp.size() + 4));
  }
  append(card, movie_box(table));
  const std::uint64_t length = card.size();
  return {"mp4", std::move(card), length, "mp4"};
}

// AVIs whose headers are each followed by a JUNK chunk that pads the file out to one movie
// list, of a million empty chunks. Out of step, each header's JUNK chunk ends a chunk further
// into that list than the one before it, so each walk comes into the list at a chunk of its
// own and meets the others only further on.
NestedCard nested_avis(bool out_of_step) {
  constexpr std::uint32_t kMovieChunks = 1 << 20;
  constexpr std::uint64_t kMovieHeader = 12;
  constexpr std::uint64_t kChunk = 8;
  Bytes card(kShared, 0);
  const std::uint64_t end = kShared + kMovieHeader + kChunk * kMovieChunks;
  for (std::uint64_t k = 0; k < kCopies; ++k) {
    const std::uint64_t at = k * kSector;
    const std::uint64_t junk_end = out_of_step ? kShared + kMovieHeader + kChunk * k : kShared;
    Bytes h = hex("'RIFF' 00 00 00 00 'AVI ' 'LIST' 44 00 00 00 'hdrl' 'avih' 38 00 00 00");
    h.resize(h.size() + 56, 0);
    put_le(h, 4, end - at - 8, 4);
    append(h, hex("'JUNK'"));
    append(h, le(junk_end - at - h.size() - 4, 4));
    std::copy(h.begin(), h.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
  }
  append(card, hex("'LIST'"));
  append(card, le(4 + kChunk * kMovieChunks, 4));
  append(card, hex("'movi'"));
  const Bytes chunk = hex("'00dc' 00 00 00 00");
  for (std::uint32_t i = 0; i < kMovieChunks; ++i) append(card, chunk);
  return {out_of_step ? "avi out of step" : "avi", std::move(card), end, "avi"};
}

constexpr std::uint32_t kStrips = 1 << 20;

// One directory naming kStrips strips: where its offset and byte-count lists lie, from the
// file's start.
Entry strip_list(std::uint32_t at) {
  return lng(273, at, kStrips);
}
Entry strip_counts_list(std::uint32_t at) {
  return lng(279, at, kStrips);
}

// TIFFs whose headers all name one directory, of a million strips that are all the same 64 KiB
// right after the header, over the headers after it. Its lists lie where the directory points
// from each header's own start, so every header reads lists of the same values.
NestedCard nested_tiffs() {
  const std::uint64_t list_bytes = 4ull * kStrips + kCopies * kSector;
  const auto offsets = static_cast<std::uint32_t>(kShared + 64);
  const auto counts = static_cast<std::uint32_t>(offsets + list_bytes);
  Tiff t;
  t.first(static_cast<std::uint32_t>(kShared))
      .dir(static_cast<std::uint32_t>(kShared),
           {width(), strip_list(offsets), shrt(278, 1), strip_counts_list(counts)});
  t.longs(offsets, std::vector<std::uint32_t>(list_bytes / 4, 8));
  t.longs(counts, std::vector<std::uint32_t>(list_bytes / 4, 64 * 1024));
  Bytes card = t.bytes();
  const Bytes strip_data = noise(kShared - 8, 72);
  std::copy(strip_data.begin(), strip_data.end(), card.begin() + 8);
  for (std::uint64_t k = 1; k < kCopies; ++k) {
    const std::uint64_t at = k * kSector;
    std::copy_n(card.begin(), 4, card.begin() + static_cast<std::ptrdiff_t>(at));
    put_le(card, at + 4, kShared - at, 4);
  }
  return {"tif", std::move(card), counts + 4ull * kStrips, "tif"};
}

TEST(NestedCards, HeadersInsideAFileArePiecesOfIt) {
  const NestedCard cards[] = {nested_mp4s(), nested_avis(false), nested_avis(true), nested_tiffs()};
  for (const NestedCard& c : cards) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = c.bytes.size();
    const Scanned scanned = scan_bytes(c.bytes);
    ASSERT_FALSE(scanned.found.empty());
    EXPECT_EQ(scanned.found.size(), 1u) << "pieces of the first file were reported";
    EXPECT_EQ(scanned.found[0].extents.at(0), (Extent{0, c.length}));
    EXPECT_EQ(scanned.found[0].ext, c.ext);
    EXPECT_LE(scanned.bytes_read, kReadsPerCard * size)
        << "the pass read " << scanned.bytes_read / kMiB << " MiB of a card of " << size / kMiB
        << " MiB";
  }
}

// One TIFF whose 64 directories all name the same lists of a million strips each, 32 bytes
// apiece. Its carve reads what the file holds and a window for each directory, not each list
// once a directory.
TEST(NestedCards, ATiffsStripListsCostItsOwnBytes) {
  constexpr std::uint32_t kDirectories = 64;
  constexpr std::uint32_t kDirectoryBytes = 64;
  constexpr std::uint32_t kStripBytes = 32;
  const std::uint32_t offsets = 8 + kDirectories * kDirectoryBytes;
  const std::uint32_t counts = offsets + 4 * kStrips;
  const std::uint32_t strips = counts + 4 * kStrips;
  Tiff t;
  t.first(8);
  for (std::uint32_t d = 0; d < kDirectories; ++d) {
    const std::uint32_t at = 8 + d * kDirectoryBytes;
    t.dir(at, {width(), strip_list(offsets), strip_counts_list(counts)},
          d + 1 < kDirectories ? at + kDirectoryBytes : 0);
  }
  std::vector<std::uint32_t> starts(kStrips);
  for (std::uint32_t i = 0; i < kStrips; ++i) starts[i] = strips + kStripBytes * i;
  t.longs(offsets, starts);
  t.longs(counts, std::vector<std::uint32_t>(kStrips, kStripBytes));
  t.data_to(strips + std::uint64_t{kStripBytes} * kStrips);
  const auto file = std::make_shared<VecSource>(t.bytes());
  const std::uint64_t size = file->size();

  const testing::RecordingSource source(file);
  WindowReader window(source);
  PassMemory memory;
  auto got = carve_candidate(window, 0, media_class(MediaKind::Tiff), &memory);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value().length, size);
  EXPECT_EQ(got.value().ext, "tif");
  EXPECT_LE(source.bytes_read.load(), 4 * size)
      << "the carve read " << source.bytes_read.load() / kMiB << " MiB of a file of " << size / kMiB
      << " MiB";
}

// A film recorded into a deleted film's media data has a movie box of its own: it is a film of
// its own, and both are found.
TEST(NestedCards, AFilmInsideAnotherWithItsOwnMovieIsFound) {
  const Bytes outer = camera_mp4(6 * kMiB);
  const Bytes inner = camera_mp4(kMiB);
  const std::uint64_t inner_at = 2048 * kSector;
  Bytes card = outer;
  std::copy(inner.begin(), inner.end(), card.begin() + static_cast<std::ptrdiff_t>(inner_at));
  const Scanned scanned = scan_bytes(card);
  std::vector<Extent> films;
  for (const FoundFile& f : scanned.found) films.push_back(f.extents.at(0));
  EXPECT_EQ(films, (std::vector<Extent>{{0, outer.size()}, {inner_at, inner.size()}}));
}

// A film recorded into a deleted film's media data, with photos taken into the clip's own
// media data after it was deleted in turn: three files deep, as deep as a camera nests them,
// and every one of them is found.
TEST(NestedCards, PhotosInAClipInsideADeletedFilmAreFound) {
  const Bytes outer = camera_mp4(6 * kMiB);
  const Bytes clip = camera_mp4(2 * kMiB);
  const std::uint64_t clip_at = 2048 * kSector;
  Bytes card = outer;
  std::copy(clip.begin(), clip.end(), card.begin() + static_cast<std::ptrdiff_t>(clip_at));
  std::vector<Extent> want = {{0, outer.size()}, {clip_at, clip.size()}};
  for (std::uint64_t k = 0; k < 3; ++k) {
    const Bytes photo = tiny_jpeg(static_cast<std::uint32_t>(4000 + 1000 * k));
    const std::uint64_t at = clip_at + (64 + 128 * k) * kSector;
    std::copy(photo.begin(), photo.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
    want.push_back({at, photo.size()});
  }
  std::sort(want.begin(), want.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  const Scanned scanned = scan_bytes(card);
  std::vector<Extent> found;
  for (const FoundFile& f : scanned.found) found.push_back(f.extents.at(0));
  EXPECT_EQ(found, want);
}

// A clip written into an older film's movie box, which is mostly padding, has a movie box of
// its own inside the older one's: the clip's walk does not arrive where the older film's
// structure starts, so it is a film of its own, and both are found.
TEST(NestedCards, AClipInsideAnOlderFilmsMovieBoxIsFound) {
  Bytes film = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42'");
  append(film, be32(static_cast<std::uint32_t>(4 * kMiB + 8)));
  append(film, hex("'mdat'"));
  append(film, noise(4 * kMiB, 73));
  const std::uint64_t movie_at = film.size();
  Bytes movie = boxed("mvhd", Bytes(100, 0));
  append(movie, boxed("free", Bytes(2 * kMiB, 0)));
  append(film, boxed("moov", movie));
  const std::uint64_t clip_at = (movie_at + 512 * 1024) / kSector * kSector;
  const Bytes clip = camera_mp4(64 * 1024);
  std::copy(clip.begin(), clip.end(), film.begin() + static_cast<std::ptrdiff_t>(clip_at));
  const std::uint64_t length = film.size();
  const Scanned scanned = scan_bytes(std::move(film));
  std::vector<Extent> found;
  for (const FoundFile& f : scanned.found) found.push_back(f.extents.at(0));
  EXPECT_EQ(found, (std::vector<Extent>{{0, length}, {clip_at, clip.size()}}));
}

// ---- Cards no writer makes: a file at every sector, each with a structure of its own and each
// reaching past all those after it. The pass goes only a few files deep, so what it reports
// covers any byte a few times at most, and it reads the card a few times at most. A file whose
// last media box reaches past all the others is vouched for only up to that box, as a
// recording cut off by power loss is, and the pass is inside a few dozen of those at most.

constexpr std::uint64_t kMaxDepth = ClaimedStructure::kMaxDepth;
constexpr std::uint64_t kMaxInside = kMaxDepth + ClaimedStructure::kMaxTails;

// Films of ftyp, an empty movie box and media data running to the card's end, one a sector.
Bytes films_at_every_sector() {
  constexpr std::uint64_t kCard = 4 * kMiB;
  Bytes card = noise(kCard, 74);
  const Bytes head = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42' 00 00 00 08 'moov'");
  for (std::uint64_t at = 0; at < kMiB; at += kSector) {
    std::copy(head.begin(), head.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
    put_be32(card, at + head.size(), static_cast<std::uint32_t>(kCard - at - head.size()));
    std::copy_n("mdat", 4, card.begin() + static_cast<std::ptrdiff_t>(at + head.size() + 4));
  }
  return card;
}

// Films at consecutive sectors, each of ftyp, media data and a movie box of its own that
// starts a little before the one of the film before it, and all of whose tracks are one large
// sample table past the headers' chunk: every film reads that table.
Bytes films_sharing_a_table() {
  constexpr std::uint64_t kFilms = 48;
  constexpr std::uint64_t kSamples = 1 << 19;
  const std::uint64_t track_at = kShared + 1024;
  SampleTable table{{36}, {{1, kSamples}}, std::vector<std::uint32_t>(kSamples, 8)};
  const Bytes movie = movie_box(table);
  // The track: the movie box less its own header and its movie header.
  const Bytes track(movie.begin() + 8 + 108, movie.end());
  Bytes card = noise(track_at, 75);
  append(card, track);
  const std::uint64_t end = card.size();
  const Bytes ftyp = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42'");
  for (std::uint64_t k = 0; k < kFilms; ++k) {
    const std::uint64_t at = k * kSector;
    const std::uint64_t movie_at = track_at - 16 * (k + 1);
    std::copy(ftyp.begin(), ftyp.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
    const std::uint64_t mdat = at + ftyp.size();
    put_be32(card, mdat, static_cast<std::uint32_t>(movie_at - mdat));
    std::copy_n("mdat", 4, card.begin() + static_cast<std::ptrdiff_t>(mdat + 4));
    put_be32(card, movie_at, static_cast<std::uint32_t>(end - movie_at));
    std::copy_n("moov", 4, card.begin() + static_cast<std::ptrdiff_t>(movie_at + 4));
    put_be32(card, movie_at + 8, static_cast<std::uint32_t>(track_at - movie_at - 8));
    std::copy_n("free", 4, card.begin() + static_cast<std::ptrdiff_t>(movie_at + 12));
  }
  return card;
}

// TIFFs at every sector, each with its own directory naming two strips: one in its own sector,
// one near the card's end.
Bytes tiffs_at_every_sector() {
  constexpr std::uint64_t kCard = 4 * kMiB;
  Bytes card = noise(kCard, 76);
  for (std::uint64_t at = 0; at < 256 * kSector; at += kSector) {
    const auto far = static_cast<std::uint32_t>(kCard - 1024 - at);
    Tiff t;
    t.first(8).dir(8, {width(), lng(273, 56, 2), lng(279, 64, 2)});
    t.longs(56, {128, far}).longs(64, {64, 512}).data_to(192);
    const Bytes b = t.bytes();
    std::copy(b.begin(), b.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return card;
}

// AVIs at every sector, each with a movie list of its own: a few frames in its own sector,
// then a chunk of padding to the card's end over the AVIs after it.
Bytes avis_at_every_sector() {
  constexpr std::uint64_t kCard = 4 * kMiB;
  Bytes card = noise(kCard, 77);
  for (std::uint64_t at = 0; at < 1024 * kSector; at += kSector) {
    Bytes h = hex("'RIFF' 00 00 00 00 'AVI ' 'LIST' 44 00 00 00 'hdrl' 'avih' 38 00 00 00");
    h.resize(h.size() + 56, 0);
    put_le(h, 4, kCard - at - 8, 4);
    append(h, hex("'LIST'"));
    append(h, le(kCard - at - h.size() - 4, 4));
    append(h, hex("'movi'"));
    for (int frame = 0; frame < 16; ++frame) append(h, hex("'00dc' 04 00 00 00 FF D8 FF D9"));
    append(h, hex("'JUNK'"));
    append(h, le(kCard - at - h.size() - 4, 4));
    std::copy(h.begin(), h.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return card;
}

TEST(NestedCards, ThePassGoesOnlyAFewFilesDeep) {
  struct Case {
    const char* name;
    Bytes card;
    // How many files the pass is inside at once, at most, and so reports.
    std::uint64_t most;
  };
  const Case cases[] = {
      {"films", films_at_every_sector(), kMaxInside},
      {"films sharing a table", films_sharing_a_table(), kMaxDepth},
      {"tiffs", tiffs_at_every_sector(), kMaxDepth},
      {"avis", avis_at_every_sector(), kMaxDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = c.card.size();
    const Scanned scanned = scan_bytes(c.card);
    ASSERT_FALSE(scanned.found.empty());
    EXPECT_LE(scanned.found.size(), c.most);
    EXPECT_EQ(scanned.found[0].extents.at(0).offset, 0u);
    std::uint64_t reported = 0;
    for (const FoundFile& f : scanned.found) reported += f.size;
    EXPECT_LE(reported, c.most * size);
    // The card once, and the one track all the films share once more: a film whose movie box
    // leads into a track that a film the pass is inside read already does not read it again.
    EXPECT_LE(scanned.bytes_read, 2 * size) << "the pass read " << scanned.bytes_read / kMiB
                                            << " MiB of a card of " << size / kMiB << " MiB";
  }
}

// Motion-JPEG films one a slot, each a movie box, then a media box that declares more than
// the camera wrote before its next film, so that each opens a tail the pass searches. Each
// film's frames lie in the slots of the films after it, so those of several films lie ahead of
// the pass at once, interleaved; between them, in each slot, a photo that no film names. Every
// film is listed and every photo, and no frame as a photo of its own.
TEST(NestedCards, FramesOfFilmsOpenAtOnceStayTheirFilms) {
  constexpr std::uint64_t kSlot = 64 * 1024;
  constexpr std::uint64_t kFilms = 40;
  constexpr std::uint64_t kFramesEach = 8;
  // Film k's frame j lies in slot k + j, this far in for each j; the photo lies past them all.
  constexpr std::uint64_t kFrameStep = 4096;
  constexpr std::uint64_t kPhotoIn = 40 * 1024;
  constexpr std::uint64_t kDeclaredIn = 48 * 1024;
  Bytes card = noise((kFilms + kFramesEach) * kSlot, 85);
  const auto put = [&](std::uint64_t at, const Bytes& b) {
    std::copy(b.begin(), b.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
  };
  for (std::uint64_t k = 0; k < kFilms; ++k) {
    const std::uint64_t film_at = k * kSlot;
    SampleTable table;
    table.runs = {{1, 1}};
    for (std::uint64_t j = 0; j < kFramesEach; ++j) {
      const std::uint64_t frame_at = (k + j) * kSlot + (j + 1) * kFrameStep;
      const Bytes frame =
          photo(static_cast<std::uint32_t>(1000 + k * kFramesEach + j), 1500 + 97 * j);
      put(frame_at, frame);
      table.chunks.push_back(static_cast<std::uint32_t>(frame_at - film_at));
      table.sizes.push_back(static_cast<std::uint32_t>(frame.size()));
    }
    Bytes film = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42'");
    append(film, movie_box(table));
    const std::uint64_t declared_end = (k + kFramesEach - 1) * kSlot + kDeclaredIn;
    append(film, be32(static_cast<std::uint32_t>(declared_end - film_at - film.size())));
    append(film, hex("'mdat'"));
    ASSERT_LT(film.size(), kFrameStep);
    put(film_at, film);
    put(film_at + kPhotoIn, photo(static_cast<std::uint32_t>(k), 3000));
  }
  const Scanned scanned = scan_bytes(card);
  std::uint64_t films = 0;
  std::uint64_t photos = 0;
  std::string strays;
  for (const FoundFile& f : scanned.found) {
    const std::uint64_t at = f.extents.at(0).offset;
    if (at % kSlot == 0 && f.ext == "mp4") {
      ++films;
    } else if (at % kSlot == kPhotoIn && f.ext == "jpg") {
      ++photos;
    } else {
      strays += fmt::format(" {}@{}", f.ext, at);
    }
  }
  EXPECT_EQ(films, kFilms);
  EXPECT_EQ(photos, kFilms);
  EXPECT_EQ(strays, "") << "listed where no file starts";
  EXPECT_LE(scanned.bytes_read, 2 * card.size());
}

// ---- Cards of a camera that lost power while recording, more than once. A recording cut off
// keeps the header it was started with, which declares the size it was to reach, far more than
// was written; the camera writes its next files right after what was written, inside that
// size. Every file is found by its content, as on a card given a quick format since.

// What each cut recording declares in all, and how much of it reached the card: a tenth. At
// four in a row, each one's declared end lies past every file written after it; at sixteen,
// past the next several recordings and their photos.
constexpr std::uint64_t kDeclared = 2'000'000;
constexpr std::uint64_t kWritten = kDeclared / 10;
// Where the camera's first file lies, and the card's old data past the furthest declared end.
constexpr std::uint64_t kFirstFile = 64 * kSector;
constexpr std::uint64_t kOldDataAfter = 64 * 1024;
// A placeholder size that runs to the card's end stops this short of it.
constexpr std::uint64_t kShortOfCardEnd = 40'000;

std::uint64_t whole_sectors(std::uint64_t bytes) {
  return (bytes + kSector - 1) / kSector * kSector;
}

// Media data past what a file's own tables name: coded frames, as random as noise.
void write_on(Bytes& file, std::uint64_t written, std::uint32_t seed) {
  if (file.size() < written) append(file, noise(written - file.size(), seed));
  file.resize(written);
}

// A film whose movie box comes first, as a camera that brings it up to date while it records
// writes it: its track names the frames up to the last update, three quarters of what was
// written, and its media box declares the size the recording was to reach.
Bytes film_movie_first(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  constexpr std::uint32_t kPerChunk = 10;
  Bytes film = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42'");
  SampleTable table;
  std::uint64_t named = 0;
  for (const std::uint32_t size : coded_frame_sizes(written / 3000, seed)) {
    if (named + size > written * 3 / 4) break;
    table.sizes.push_back(size);
    named += size;
  }
  table.runs = chunk_runs(table.sizes.size(), kPerChunk);
  table.chunks.assign((table.sizes.size() + kPerChunk - 1) / kPerChunk, 0);
  const std::uint64_t media_at = film.size() + movie_box(table).size();
  table.chunks = chunk_offsets(media_at + 8, table.sizes, kPerChunk);
  append(film, movie_box(table));
  append(film, be32(static_cast<std::uint32_t>(declared - media_at)));
  append(film, hex("'mdat'"));
  write_on(film, written, seed);
  return film;
}

// A film whose movie box comes first and whose media box, of size 0, runs to the end of the
// card: a camera that never came back to write its size.
Bytes film_movie_first_to_end(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  Bytes film = film_movie_first(declared, written, seed);
  const std::string mdat = "mdat";
  const auto at = std::search(film.begin(), film.end(), mdat.begin(), mdat.end()) - film.begin();
  put_be32(film, static_cast<std::size_t>(at) - 4, 0);
  return film;
}

// A motion-JPEG AVI as a camera starts it: its form and its movie list sized for the recording
// it was to be, then its frames.
Bytes avi_started(std::uint64_t declared) {
  Bytes avi = hex("'RIFF' 00 00 00 00 'AVI ' 'LIST' 44 00 00 00 'hdrl' 'avih' 38 00 00 00");
  avi.resize(avi.size() + 56, 0);
  put_le32(avi, 4, static_cast<std::uint32_t>(declared - 8));
  append(avi, hex("'LIST'"));
  append(avi, le32_bytes(static_cast<std::uint32_t>(declared - avi.size() - 4)));
  append(avi, hex("'movi'"));
  return avi;
}

// Frames as "00dc" chunks each holding a JPEG, and no index, which comes last. Power failed
// inside a frame.
Bytes avi_movie_list_first(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  Bytes avi = avi_started(declared);
  for (std::uint32_t i = 0; avi.size() < written; ++i) {
    const Bytes f = photo(seed + i, 4000 + 173 * (i % 9));
    append(avi, hex("'00dc'"));
    append(avi, le32_bytes(static_cast<std::uint32_t>(f.size())));
    append(avi, f);
    if (f.size() % 2 != 0) avi.push_back(0);
  }
  avi.resize(written);
  return avi;
}

// A fragmented MP4 from a camera that codes each fragment before it writes it: ftyp, a movie
// box of empty tables and the fragments' defaults, then each fragment's box of sample sizes
// and its media box. Power failed in the first fragment, whose four seconds of frames the
// media box declares.
Bytes fragmented_film(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  constexpr std::uint32_t kFrameCount = 96;
  Bytes film = hex("00 00 00 1C 'ftyp' 'mp42' 00 00 00 00 'isom' 'iso6' 'mp42'");
  const Bytes empty = movie_box(SampleTable{});
  Bytes movie(empty.begin() + 8, empty.end());
  // trex: track 1, its first sample description, no other defaults.
  append(movie, boxed("mvex", boxed("trex", hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 00 "
                                                "00 00 00 00 00 00 00 00"))));
  append(film, boxed("moov", movie));
  // trun: data offset and a size for each sample.
  Bytes trun = hex("00 00 02 01");
  append(trun, be32(kFrameCount));
  append(trun, be32(0));
  trun.resize(trun.size() + 4 * kFrameCount, 0);
  Bytes traf = boxed("tfhd", hex("00 02 00 00 00 00 00 01"));
  append(traf, boxed("trun", trun));
  Bytes fragment = boxed("mfhd", hex("00 00 00 00 00 00 00 01"));
  append(fragment, boxed("traf", traf));
  Bytes moof = boxed("moof", fragment);
  const std::uint64_t media = declared - film.size() - moof.size() - 8;
  // Where trun's fields lie in moof: moof, mfhd, traf, tfhd and trun's headers before them.
  const std::size_t fields = 8 + 16 + 8 + 16 + 8;
  put_be32(moof, fields + 8, static_cast<std::uint32_t>(moof.size() + 8));
  for (std::uint32_t i = 0; i < kFrameCount; ++i) {
    const std::uint64_t size = i + 1 < kFrameCount
                                   ? media / kFrameCount
                                   : media - (kFrameCount - 1) * (media / kFrameCount);
    put_be32(moof, fields + 12 + 4 * i, static_cast<std::uint32_t>(size));
  }
  append(film, moof);
  append(film, be32(static_cast<std::uint32_t>(media + 8)));
  append(film, hex("'mdat'"));
  write_on(film, written, seed);
  return film;
}

// A recorder's WAV as it stands until the recording is stopped: its form and data sizes are a
// placeholder, and its samples, 16-bit stereo at 48 kHz, a tone in the room's noise, run up to
// where power failed.
Bytes wav_placeholder(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  Bytes wav =
      hex("'RIFF' 00 00 00 00 'WAVE' 'fmt ' 10 00 00 00 01 00 02 00 80 BB 00 00 00 EE 02 00 04 00 "
          "10 00 'data' 00 00 00 00");
  put_le32(wav, 4, static_cast<std::uint32_t>(declared - 8));
  put_le32(wav, 40, static_cast<std::uint32_t>(declared - wav.size()));
  std::mt19937 rng(seed);
  for (std::uint32_t t = 0; wav.size() < written; ++t) {
    const double tone = 6000.0 * std::sin(2 * 3.14159265358979 * 440.0 * t / 48000.0);
    for (int channel = 0; channel < 2; ++channel) {
      const auto sample = static_cast<std::int16_t>(tone + static_cast<int>(rng() % 801) - 400);
      wav.push_back(static_cast<std::uint8_t>(sample));
      wav.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    }
  }
  wav.resize(written);
  return wav;
}

// Motion-JPEG chunks as a camera that pads each to a whole sector with a "JUNK" chunk writes
// them into `avi`, from where it stands up to `end`, a sector boundary; the last pad reaches it.
void padded_frames(Bytes& avi, std::uint64_t end, std::uint32_t seed) {
  for (std::uint32_t i = 0;; ++i) {
    const Bytes f = photo(seed + i, 3000 + 211 * (i % 7));
    const std::uint64_t framed = avi.size() + 8 + f.size() + (f.size() & 1);
    if (whole_sectors(framed + 8) > end) break;
    append(avi, hex("'00dc'"));
    append(avi, le32_bytes(static_cast<std::uint32_t>(f.size())));
    append(avi, f);
    if (f.size() % 2 != 0) avi.push_back(0);
    append(avi, hex("'JUNK'"));
    append(avi,
           le32_bytes(static_cast<std::uint32_t>(whole_sectors(avi.size() + 4) - avi.size() - 4)));
    avi.resize(whole_sectors(avi.size()), 0);
  }
  if (avi.size() + 8 <= end) {
    append(avi, hex("'JUNK'"));
    append(avi, le32_bytes(static_cast<std::uint32_t>(end - avi.size() - 4)));
    avi.resize(end, 0);
  }
}

// A motion-JPEG AVI from such a camera, its form and movie list sized for what it was to be;
// power failed after a frame, so it stops on a sector.
Bytes avi_sector_padded(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  Bytes avi = avi_started(declared);
  padded_frames(avi, whole_sectors(written), seed);
  return avi;
}

// The movie chunks an older recording left where the camera's next one did not reach: old
// data, no file.
Bytes stale_movie_chunks() {
  Bytes old;
  padded_frames(old, 24 * kSector, 7000);
  return old;
}

// An AIFF as a recorder leaves it until the recording is stopped: its form and sound data
// sizes are a placeholder, its samples 16-bit big-endian stereo, a tone in the room's noise.
// Quiet, the samples hover around zero, and a sector may start with bytes that look like a
// photo's start.
Bytes aiff_with(std::uint64_t declared, std::uint64_t written, std::uint32_t seed, double tone) {
  Bytes aiff =
      hex("'FORM' 00 00 00 00 'AIFF' 'COMM' 00 00 00 12 00 02 00 00 00 00 00 10 "
          "40 0E BB 80 00 00 00 00 00 00 'SSND' 00 00 00 00 00 00 00 00 00 00 00 00");
  put_be32(aiff, 4, static_cast<std::uint32_t>(declared - 8));
  put_be32(aiff, 42, static_cast<std::uint32_t>(declared - 46));
  std::mt19937 rng(seed);
  for (std::uint32_t t = 0; aiff.size() < written; ++t) {
    const double wave = tone * std::sin(2 * 3.14159265358979 * 440.0 * t / 48000.0);
    const int spread = tone > 100 ? 801 : 81;
    const auto sample =
        static_cast<std::int16_t>(wave + static_cast<int>(rng() % spread) - spread / 2);
    for (int channel = 0; channel < 2; ++channel) {
      aiff.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
      aiff.push_back(static_cast<std::uint8_t>(sample));
    }
  }
  aiff.resize(written);
  return aiff;
}

Bytes aiff_placeholder(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  return aiff_with(declared, written, seed, 6000.0);
}

// A short clip the same camera finished: its sizes are what it wrote, and it too ends on a
// sector.
Bytes finished_padded_avi() {
  return avi_sector_padded(96 * kSector, 96 * kSector, 9000);
}

struct CutShape {
  const char* name;
  const char* ext;
  // The bytes that reached the card of a recording that declares `declared` bytes in all.
  Bytes (*recording)(std::uint64_t declared, std::uint64_t written, std::uint32_t seed);
  // Photos taken before each recording: none where one recording follows the other.
  int photos_before;
  // Its placeholder size runs to near the card's end rather than to a size of its own.
  bool to_card_end;
  // Photos taken after each recording.
  int photos_after = 0;
  // What follows each recording before the camera's next file: a finished file of its own
  // (with its extension), or, without one, old data that is no file.
  Bytes (*after)() = nullptr;
  const char* after_ext = nullptr;
};

// A file the camera wrote, where it lies on the card, and whether it was cut off.
struct Written {
  std::uint64_t at = 0;
  Bytes bytes;
  std::string ext;
  bool cut = false;
  // Old data left on the card, no file.
  bool old = false;
  // A cut recording within 64 KiB of the one before it, which the pass's bound may refuse.
  bool close = false;
};

struct CutCard {
  Bytes bytes;
  std::vector<Written> files;
};

// `recordings` recordings cut off in a row, each after its photos, then four photos and three
// finished films; each file starts on the sector after the one before it ends, over the old
// data of a card given a quick format.
CutCard card_after_power_losses(const CutShape& shape, int recordings) {
  std::vector<Written> files;
  std::uint32_t shot = 0;
  const auto take_photo = [&] {
    files.push_back({0, photo(2000 + shot, 12000 + 4099 * (shot % 5)), "jpg"});
    ++shot;
  };
  for (int r = 0; r < recordings; ++r) {
    for (int i = 0; i < shape.photos_before; ++i) take_photo();
    files.push_back({0, {}, shape.ext, true});
    for (int i = 0; i < shape.photos_after; ++i) take_photo();
    if (shape.after != nullptr) {
      files.push_back({0, shape.after(), shape.after_ext ? shape.after_ext : "", false,
                       shape.after_ext == nullptr});
    }
  }
  for (int i = 0; i < 4; ++i) take_photo();
  files.push_back({0, finished_mp4(24, 3000), "mp4"});
  files.push_back({0, mjpeg_avi().bytes, "avi"});
  files.push_back({0, mjpeg_mov().bytes, "mov"});
  std::uint64_t at = kFirstFile;
  std::uint64_t reach = 0;
  for (Written& f : files) {
    f.at = at;
    at = whole_sectors(at + (f.cut ? kWritten : f.bytes.size()));
    reach = std::max(reach, f.cut ? f.at + kDeclared : at);
  }
  CutCard card{noise(whole_sectors(reach) + kOldDataAfter, 80), {}};
  for (Written& f : files) {
    if (f.cut) {
      const std::uint64_t declared =
          shape.to_card_end ? card.bytes.size() - kShortOfCardEnd - f.at : kDeclared;
      f.bytes = shape.recording(declared, kWritten, static_cast<std::uint32_t>(f.at / kSector));
    }
    std::copy(f.bytes.begin(), f.bytes.end(),
              card.bytes.begin() + static_cast<std::ptrdiff_t>(f.at));
  }
  card.files = std::move(files);
  return card;
}

// How many of the files of one kind the pass listed as they were written, and where those it
// did not list lie.
struct Tally {
  std::size_t written = 0;
  std::size_t found = 0;
  std::string missed;
};

// Every whole file comes back exactly, once; every cut recording is listed from its start, at
// least as long as what was written of it; and nothing else is listed.
void expect_every_file(const CutCard& card) {
  const Scanned scanned = scan_bytes(card.bytes);
  Tally whole;
  Tally cut;
  for (const Written& w : card.files) {
    if (w.old) continue;
    const auto listed =
        std::count_if(scanned.found.begin(), scanned.found.end(), [&](const FoundFile& f) {
          if (f.extents.at(0).offset != w.at || f.ext != w.ext) return false;
          return w.cut ? f.size >= kWritten : f.size == w.bytes.size();
        });
    Tally& tally = w.cut ? cut : whole;
    tally.written += 1;
    tally.found += listed == 1;
    if (listed != 1) tally.missed += fmt::format(" {}@{}", w.ext, w.at);
  }
  EXPECT_EQ(whole.found, whole.written) << "whole files found " << whole.found << " of "
                                        << whole.written << "; missed:" << whole.missed;
  EXPECT_EQ(cut.found, cut.written)
      << "cut recordings found " << cut.found << " of " << cut.written << "; missed:" << cut.missed;
  std::string strays;
  for (const FoundFile& f : scanned.found) {
    const std::uint64_t at = f.extents.at(0).offset;
    const bool written = std::any_of(card.files.begin(), card.files.end(),
                                     [&](const Written& w) { return w.at == at && !w.old; });
    if (!written) strays += fmt::format(" {}@{}", f.ext, at);
  }
  EXPECT_EQ(strays, "") << "listed where no file starts";
}

TEST(NestedCards, FilesWrittenAfterRecordingsCutOffByPowerLossAreFound) {
  const CutShape shapes[] = {
      {"films, movie box first", "mp4", film_movie_first, 2, false},
      {"motion-JPEG AVIs", "avi", avi_movie_list_first, 2, false},
      {"fragmented films", "mp4", fragmented_film, 0, false},
      {"films, movie box first, media box to the card's end", "mp4", film_movie_first_to_end, 2,
       true},
      {"WAVs of placeholder sizes", "wav", wav_placeholder, 2, true},
  };
  for (const CutShape& shape : shapes) {
    for (const int recordings : {4, 16}) {
      SCOPED_TRACE(fmt::format("{} cut off x{}", shape.name, recordings));
      expect_every_file(card_after_power_losses(shape, recordings));
    }
  }
}

// Recordings cut off over a card's life: sector-padded AVIs whose next file starts where they
// stop, each declaring the card's free space; as many cut recordings as a card sees over years;
// and cut AIFFs, whose sound data declares the size it was to reach.
TEST(NestedCards, CutRecordingsOverACardsLifeHideNoFile) {
  struct Row {
    CutShape shape;
    int recordings;
  };
  const Row rows[] = {
      {{"sector-padded AVIs back to back", "avi", avi_sector_padded, 0, true}, 5},
      {{"sector-padded AVIs back to back", "avi", avi_sector_padded, 0, true}, 16},
      {{"sector-padded AVIs, each then a finished AVI", "avi", avi_sector_padded, 0, true, 0,
        finished_padded_avi, "avi"},
       5},
      {{"sector-padded AVIs, each then an older recording's chunks", "avi", avi_sector_padded, 0,
        true, 0, stale_movie_chunks},
       5},
      {{"WAVs declaring the free space, a photo after each", "wav", wav_placeholder, 0, true, 1},
       64},
      {{"sector-padded AVIs declaring the free space, a photo after each", "avi", avi_sector_padded,
        0, true, 1},
       64},
      {{"films whose media box runs to the card's end, a photo after each", "mp4",
        film_movie_first_to_end, 0, true, 1},
       64},
      {{"AIFFs of placeholder sizes, a photo after each", "aif", aiff_placeholder, 0, false, 1}, 4},
      {{"AIFFs of placeholder sizes, a photo after each", "aif", aiff_placeholder, 0, false, 1},
       16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} x{}", row.shape.name, row.recordings));
    expect_every_file(card_after_power_losses(row.shape, row.recordings));
  }
}

// A whole sound recorded quietly: samples near zero, some sectors starting with bytes that
// look like a photo's start. Nothing is listed from inside it.
TEST(NestedCards, AQuietSoundHoldsNoPhotos) {
  Bytes quiet = aiff_with(600 * kSector, 600 * kSector, 5, 20.0);
  // Sectors that start as a photo would, as quiet samples can.
  for (std::uint64_t at = 8 * kSector; at + 8 < quiet.size(); at += 37 * kSector) {
    const Bytes look = hex("FF D8 FF E0 FF F0 00 12");
    std::copy(look.begin(), look.end(), quiet.begin() + static_cast<std::ptrdiff_t>(at));
  }
  Bytes card = noise(kFirstFile, 82);
  append(card, quiet);
  const Bytes after = photo(77, 15000);
  append(card, after);
  append(card, noise(64 * 1024, 83));
  const Scanned scanned = scan_bytes(card);
  std::vector<Extent> listed;
  for (const FoundFile& f : scanned.found) listed.push_back(f.extents.at(0));
  EXPECT_EQ(listed, (std::vector<Extent>{{kFirstFile, quiet.size()},
                                         {kFirstFile + quiet.size(), after.size()}}));
}

// ---- Cards no camera makes: a cut recording's header at every sector over most of the card,
// each declaring a size to near the card's end, over all the headers after it. However many
// there are, the pass lists a bounded number of files and reads the card about once.

constexpr std::uint64_t kCutHeaderCard = 4 * kMiB;
constexpr std::uint64_t kCutHeadersEnd = 3 * kMiB;
constexpr std::size_t kMaxListedCut = 64;

// ftyp, an empty movie box, and the header of a media box that runs to the file's declared end.
Bytes empty_movie_film(std::uint64_t declared, std::uint64_t, std::uint32_t) {
  Bytes film = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42' 00 00 00 08 'moov'");
  append(film, be32(static_cast<std::uint32_t>(declared - film.size())));
  append(film, hex("'mdat'"));
  return film;
}

// The same with a media box of size 0, which runs to the end of the file: here the card's.
Bytes empty_movie_film_to_end(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  Bytes film = empty_movie_film(declared, written, seed);
  put_be32(film, film.size() - 8, 0);
  return film;
}

// The first `header` bytes of a cut recording at every sector of most of the card, each
// declaring a size that ends near the card's end; the old data of each sector after them.
Bytes cut_header_at_every_sector(Bytes (*recording)(std::uint64_t, std::uint64_t, std::uint32_t),
                                 std::uint64_t header) {
  Bytes card = noise(kCutHeaderCard, 81);
  for (std::uint64_t at = 0; at < kCutHeadersEnd; at += kSector) {
    const Bytes head = recording(kCutHeaderCard - kShortOfCardEnd - at, header,
                                 static_cast<std::uint32_t>(at / kSector));
    std::copy(head.begin(), head.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return card;
}

TEST(NestedCards, ACutHeaderAtEverySectorStaysBounded) {
  struct Case {
    const char* name;
    Bytes card;
    const char* ext;
  };
  const Case cases[] = {
      {"wavs", cut_header_at_every_sector(wav_placeholder, 44), "wav"},
      {"films", cut_header_at_every_sector(empty_movie_film, 40), "mp4"},
      {"films whose media box runs to the card's end",
       cut_header_at_every_sector(empty_movie_film_to_end, 40), "mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = c.card.size();
    const Scanned scanned = scan_bytes(c.card);
    ASSERT_FALSE(scanned.found.empty());
    EXPECT_LE(scanned.found.size(), kMaxListedCut);
    EXPECT_EQ(scanned.found[0].extents.at(0).offset, 0u);
    EXPECT_EQ(scanned.found[0].ext, c.ext);
    EXPECT_LE(scanned.bytes_read, 2 * size) << "the pass read " << scanned.bytes_read / kMiB
                                            << " MiB of a card of " << size / kMiB << " MiB";
  }
}

// Cut sound headers spaced out, each declaring a size to near the card's end: one every
// 64 KiB, or bursts of 59 a sector apart every 64 KiB. The pass lists no more than one file
// per 64 KiB of card past the few dozen the pass may be inside at once, and reads the card
// about once.
TEST(NestedCards, CutHeadersSpacedOutOrInBurstsStayBounded) {
  constexpr std::uint64_t kCard = 8 * kMiB;
  constexpr std::uint64_t kPeriod = 64 * 1024;
  for (const int burst : {1, 59}) {
    SCOPED_TRACE(fmt::format("bursts of {}", burst));
    Bytes card = noise(kCard, 84);
    for (std::uint64_t at = 0; at + kPeriod <= 6 * kMiB; at += kPeriod) {
      for (int i = 0; i < burst; ++i) {
        const std::uint64_t start = at + i * kSector;
        const Bytes head = wav_placeholder(kCard - kShortOfCardEnd - start, 44,
                                           static_cast<std::uint32_t>(start / kSector));
        std::copy(head.begin(), head.end(), card.begin() + static_cast<std::ptrdiff_t>(start));
      }
    }
    const Scanned scanned = scan_bytes(card);
    ASSERT_FALSE(scanned.found.empty());
    EXPECT_LE(scanned.found.size(), kCard / kPeriod + kMaxListedCut);
    EXPECT_LE(scanned.bytes_read, 2 * kCard);
  }
}

// ---- AVIs at consecutive sectors inside an earlier AVI's header list, each header list
// ending where one long chain of empty chunks begins, past the headers' chunk; the chain runs
// on to the earlier AVI's movie list, on a 4 KiB boundary. Every such header is a piece of the
// earlier AVI, and the chain costs the pass one walk, not one a header.

constexpr std::uint64_t kEarlierAviAt = 64 * 1024;
constexpr std::uint64_t kChainedHeaders = 64;
constexpr std::uint64_t kChainAt = kShared;
constexpr std::uint64_t kChainBytes = 1536 * 1024;
constexpr std::uint64_t kEarlierMovieAt = kChainAt + kChainBytes;
// A header whose form ends this far into the chain holds nothing but the chain's chunks.
constexpr std::uint64_t kShortFormReach = 256 * 1024;

struct ChainedAvis {
  Bytes card;
  std::vector<Extent> files;
};

// With `short_last`, one header more after the others, whose form ends inside the chain: a
// whole AVI of its own, though the chain it holds leads the longer forms into the earlier AVI.
ChainedAvis avis_over_one_chain(bool short_last) {
  Bytes card = noise(kChainAt, 85);
  for (std::uint64_t at = kChainAt; at < kEarlierMovieAt; at += 8) {
    append(card, hex("'JUNK' 00 00 00 00"));
  }
  Bytes movie = hex("'LIST' 00 00 00 00 'movi'");
  for (std::uint32_t frame = 0; frame < 4; ++frame) {
    append(movie, hex("'00dc'"));
    append(movie, le(2000, 4));
    append(movie, noise(2000, 86 + frame));
  }
  put_le(movie, 4, movie.size() - 8, 4);
  append(card, movie);
  const std::uint64_t movie_end = card.size();
  append(card, noise(64 * 1024, 90));
  // A form whose header list reaches `list_end`, and which ends at `end`.
  const auto put_form = [&](std::uint64_t at, std::uint64_t list_end, std::uint64_t end) {
    Bytes h = hex("'RIFF' 00 00 00 00 'AVI ' 'LIST' 00 00 00 00 'hdrl'");
    put_le(h, 4, end - at - 8, 4);
    put_le(h, 16, list_end - at - 20, 4);
    std::copy(h.begin(), h.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put_form(kEarlierAviAt, kEarlierMovieAt, movie_end);
  ChainedAvis avis{{}, {{kEarlierAviAt, movie_end - kEarlierAviAt}}};
  for (std::uint64_t k = 1; k <= kChainedHeaders; ++k) {
    put_form(kEarlierAviAt + k * kSector, kChainAt, movie_end);
  }
  if (short_last) {
    const std::uint64_t at = kEarlierAviAt + (kChainedHeaders + 1) * kSector;
    put_form(at, kChainAt, kChainAt + kShortFormReach);
    avis.files.push_back({at, kChainAt + kShortFormReach - at});
  }
  avis.card = std::move(card);
  return avis;
}

TEST(NestedCards, AvisWhoseChainsLeadIntoAnEarlierAviCostOneWalk) {
  for (const bool short_last : {false, true}) {
    SCOPED_TRACE(short_last ? "and a form that ends inside the chain" : "all to the movie list");
    const ChainedAvis avis = avis_over_one_chain(short_last);
    const std::uint64_t size = avis.card.size();
    const Scanned scanned = scan_bytes(avis.card);
    std::vector<Extent> found;
    for (const FoundFile& f : scanned.found) {
      found.push_back(f.extents.at(0));
      EXPECT_EQ(f.ext, "avi");
    }
    EXPECT_EQ(found, avis.files);
    // The card once, the chain once more for the first header and a window or two besides; a
    // header that walked the chain again would read it again.
    EXPECT_LE(scanned.bytes_read, 2 * size) << "the pass read " << scanned.bytes_read / kMiB
                                            << " MiB of a card of " << size / kMiB << " MiB";
  }
}

// ---- Files written close after recordings cut off by power loss: a recorder's sound effects one a
// cluster, a dashcam's short clips and pictures, a voice recorder's memos saved after the power
// flickered, short files between a cut recording and a long file, a file saved inside what a short
// cut one declares or between the clusters of another. A whole WAV whose data chunk comes last, or
// a picture whose media box does, is vouched for only up to that chunk and opens a tail though it
// is whole; a cut recording declares the card's free space. Every whole file is found, however
// close the files lie, and what bounds crafted cards holds on these too: the files listed that
// reach 64 KiB or more past their start number one per 64 KiB of card at most, past the 64 the pass
// may be inside at once.

constexpr std::uint64_t kCluster = 32 * 1024;
constexpr std::uint64_t kTailSpacing = ClaimedStructure::kTailSpacing;
constexpr std::uint64_t kTakenInRun = ClaimedStructure::kTakenInRun;
// What reached the card of a recording cut off after a while: recordings this long are spaced
// as a camera spaces them, well past 64 KiB apart.
constexpr std::uint64_t kRecordingWritten = 96 * 1024;
// How many recordings were cut off before the files looked for: more than the pass counts
// tails up to before it bounds the files that open one.
constexpr int kCutBefore = 64;

using Recording = Bytes (*)(std::uint64_t declared, std::uint64_t written, std::uint32_t seed);

// A card written one file after another, each on the cluster after the one before it ends
// unless told where, over the old data of a card given a quick format. A recording cut off
// declares the card's free space: up to near the card's end.
class CardWriter {
 public:
  explicit CardWriter(std::uint64_t size, std::uint64_t cluster = kCluster)
      : card_{noise(size, 87), {}}, cluster_(cluster) {}

  void move_to(std::uint64_t at) { next_ = at; }
  std::uint64_t next() const { return next_; }

  void whole(Bytes bytes, const char* ext) { put({next_, std::move(bytes), ext}); }
  // A recording cut off after `written` bytes that declares `declared` bytes in all, or, without
  // them, the card's free space.
  void cut(Recording recording, std::uint64_t written, const char* ext, bool close = false,
           std::uint64_t declared = 0) {
    if (declared == 0) declared = card_.bytes.size() - kShortOfCardEnd - next_;
    Bytes bytes = recording(declared, written, static_cast<std::uint32_t>(next_ / kSector));
    put({next_, std::move(bytes), ext, true, false, close});
  }
  // A whole file whose first cluster was given out before `between`'s, and the rest after it:
  // the clusters a card has free once files were deleted from it.
  void split_around(Bytes bytes, const char* ext, Bytes between, const char* between_ext) {
    const std::uint64_t at = next_;
    const std::uint64_t first = std::min<std::uint64_t>(cluster_, bytes.size());
    if (!fits(at + cluster_ + rounded(between.size()) + bytes.size())) return;
    copy(at, std::span(bytes).first(first));
    next_ = at + cluster_;
    whole(std::move(between), between_ext);
    copy(next_, std::span(bytes).subspan(first));
    next_ = rounded(next_ + bytes.size() - first);
    card_.files.push_back({at, std::move(bytes), ext});
  }

  CutCard take() { return std::move(card_); }

 private:
  bool fits(std::uint64_t end) {
    if (end + kShortOfCardEnd <= card_.bytes.size()) return true;
    ADD_FAILURE() << "the card is too small for a file ending at " << end;
    return false;
  }
  void copy(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), card_.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::uint64_t rounded(std::uint64_t end) const {
    return (end + cluster_ - 1) / cluster_ * cluster_;
  }
  void put(Written w) {
    if (!fits(w.at + w.bytes.size())) return;
    copy(w.at, w.bytes);
    next_ = rounded(w.at + w.bytes.size());
    card_.files.push_back(std::move(w));
  }

  CutCard card_;
  std::uint64_t cluster_;
  std::uint64_t next_ = kFirstFile;
};

// A whole WAV of `size` bytes as a recorder finishes it, its data chunk last.
Bytes data_last_wav(std::uint64_t size, std::uint32_t seed) {
  return wav_placeholder(size, size, seed);
}

// A whole WAV whose data chunk is followed by the LIST chunk of its tags: its chunks vouch for
// all of it.
Bytes tagged_wav(std::uint64_t size, std::uint32_t seed) {
  Bytes wav = data_last_wav(size, seed);
  const Bytes info = hex("'INFO' 'INAM' 0A 00 00 00 'Effect 01' 00");
  append(wav, hex("'LIST'"));
  append(wav, le32_bytes(static_cast<std::uint32_t>(info.size())));
  append(wav, info);
  put_le32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
  return wav;
}

// A picture as a phone saves it: its brand, the box of metadata that describes its items, and
// the media data they lie in, last.
Bytes heic_photo(std::size_t media, std::uint32_t seed) {
  Bytes heic = hex("00 00 00 18 'ftyp' 'heic' 00 00 00 00 'mif1' 'heic'");
  Bytes meta = hex("00 00 00 00");
  append(meta, boxed("hdlr", hex("00 00 00 00 00 00 00 00 'pict' 00 00 00 00 00 00 00 00 00 00 00 "
                                 "00 00")));
  append(heic, boxed("meta", meta));
  append(heic, boxed("mdat", noise(media, seed)));
  return heic;
}

// Recordings cut off as before the files looked for, each declaring the card's free space.
void cut_before(CardWriter& card) {
  for (int r = 0; r < kCutBefore; ++r) card.cut(wav_placeholder, kRecordingWritten, "wav");
}

// A voice recorder's card: recordings cut off, each declaring the card's free space, then 100
// sound effects of `least` to `most` bytes saved one a cluster.
CutCard recorder_card(std::uint64_t least, std::uint64_t most) {
  CardWriter card(14 * kMiB);
  cut_before(card);
  std::mt19937 rng(88);
  for (std::uint32_t i = 0; i < 100; ++i) {
    const std::uint64_t size = least + 4 * (rng() % ((most - least) / 4 + 1));
    card.whole(data_last_wav(size, 600 + i), "wav");
  }
  return card.take();
}

// A dashcam's card: 70 clips cut off, each its movie box first and its media box of size 0 or
// declaring the free space, a photo after each; then three clips cut off a few KB in on
// consecutive clusters, and on the clusters after them a short clip finished (its movie box
// last), a picture, a QuickTime film and a photo.
CutCard dashcam_card() {
  CardWriter card(10 * kMiB);
  for (std::uint32_t c = 0; c < 70; ++c) {
    card.cut(c % 2 == 0 ? film_movie_first_to_end : film_movie_first, kRecordingWritten, "mp4");
    card.whole(photo(3000 + c, 14000 + 1999 * (c % 4)), "jpg");
  }
  for (int c = 0; c < 3; ++c) card.cut(film_movie_first, 4000 + 1500 * c, "mp4", c > 0);
  card.whole(finished_mp4(6, 3100), "mp4");
  card.whole(heic_photo(20000, 89), "heic");
  card.whole(mjpeg_mov().bytes, "mov");
  card.whole(photo(3200, 15000), "jpg");
  return card.take();
}

// Recordings cut off, then 20 cut off a few KB in, `apart` bytes apart, each followed a cluster
// later by a whole WAV: tagged after its data, or its data last.
CutCard cut_wavs_each_then_a_wav(std::uint64_t apart, Bytes (*wav)(std::uint64_t, std::uint32_t)) {
  CardWriter card(8 * kMiB);
  cut_before(card);
  const std::uint64_t first = card.next();
  for (std::uint32_t i = 0; i < 20; ++i) {
    card.move_to(first + i * apart);
    card.cut(wav_placeholder, 4096, "wav", i > 0);
    card.move_to(first + i * apart + kCluster);
    card.whole(wav(24000 + 1000 * (i % 5), 700 + i), "wav");
  }
  return card.take();
}

// A voice recorder's memo: 8-bit mono at 8 kHz, its data chunk last, a voice's tone in the
// room's noise. Its sizes are a placeholder while it records, so one cut off declares what it
// was to reach.
Bytes memo_wav(std::uint64_t declared, std::uint64_t written, std::uint32_t seed) {
  Bytes wav =
      hex("'RIFF' 00 00 00 00 'WAVE' 'fmt ' 10 00 00 00 01 00 01 00 40 1F 00 00 40 1F 00 00 01 00 "
          "08 00 'data' 00 00 00 00");
  put_le32(wav, 4, static_cast<std::uint32_t>(declared - 8));
  put_le32(wav, 40, static_cast<std::uint32_t>(declared - wav.size()));
  std::mt19937 rng(seed);
  const double pitch = 120.0 + seed % 80;
  for (std::uint32_t t = 0; wav.size() < written; ++t) {
    const double voice = 40.0 * std::sin(2 * 3.14159265358979 * pitch * t / 8000.0);
    wav.push_back(static_cast<std::uint8_t>(128 + static_cast<int>(voice) +
                                            static_cast<int>(rng() % 17) - 8));
  }
  wav.resize(written);
  return wav;
}

// A voice recorder's card of 4 KiB clusters: 300 memos of 1 to 20 seconds saved back to back,
// the power flickering as every tenth began, which left 4 KB of a memo declaring the card's
// free space before the memo recorded again.
CutCard voice_memo_card() {
  constexpr std::uint64_t kMemoCluster = 4096;
  constexpr std::uint64_t kPerSecond = 8000;
  CardWriter card(34 * kMiB, kMemoCluster);
  cut_before(card);
  std::mt19937 rng(91);
  for (std::uint32_t m = 0; m < 300; ++m) {
    if (m % 10 == 0) card.cut(memo_wav, 4000, "wav");
    // An even size: an odd data chunk would take a pad byte after it.
    const std::uint64_t size = kPerSecond + 2 * (rng() % (19 * kPerSecond / 2));
    card.whole(memo_wav(size, size, 900 + m), "wav");
  }
  return card.take();
}

// A kind of file a recorder saves: whole where it declares the size it holds, cut off where it
// declares more.
struct FileKind {
  Recording recording;
  const char* ext;
};

constexpr FileKind kWav{wav_placeholder, "wav"};
constexpr FileKind kAiff{aiff_placeholder, "aif"};
constexpr FileKind kClip{film_movie_first, "mp4"};

// A power flicker, then short whole files and a long one: a recording of the `cut` kind cut off
// at 4 KB, `count` whole `shorts` of 18 to 30 KB on the clusters after it, then a whole `last`
// of 100 to 300 KB, 20 times.
CutCard bridged_card(FileKind cut, FileKind shorts, int count, FileKind last) {
  CardWriter card(8 * kMiB + 20 * (kCluster * (count + 1) + 320 * 1024));
  cut_before(card);
  std::mt19937 rng(92);
  for (std::uint32_t i = 0; i < 20; ++i) {
    card.cut(cut.recording, 4000, cut.ext);
    for (int k = 0; k < count; ++k) {
      const std::uint64_t size = 18'000 + 4 * (rng() % 3001);
      card.whole(shorts.recording(size, size, 1000 + 40 * i + k), shorts.ext);
    }
    const std::uint64_t size = 100'000 + 4 * (rng() % 50'001);
    card.whole(last.recording(size, size, 2000 + i), last.ext);
  }
  return card.take();
}

// Cut WAVs of a short recording each, declaring 40 KiB of which 20 KB were written, each
// followed on the next cluster by a whole WAV of 18 to 30 KB, its data last: inside what the
// cut one declares.
CutCard short_cuts_each_then_a_wav() {
  CardWriter card(8 * kMiB);
  cut_before(card);
  std::mt19937 rng(93);
  for (std::uint32_t i = 0; i < 20; ++i) {
    card.cut(wav_placeholder, 20'000, "wav", false, 40 * 1024);
    card.whole(data_last_wav(18'000 + 4 * (rng() % 3001), 1100 + i), "wav");
  }
  return card.take();
}

// WAVs of 40 to 60 KB, their data last, each saved around a whole WAV of 10 to 30 KB: its first
// cluster before that one, the rest after, as clusters freed by deletions are given out.
CutCard wavs_split_around_a_wav() {
  CardWriter card(10 * kMiB);
  cut_before(card);
  std::mt19937 rng(94);
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::uint64_t size = 40'000 + 4 * (rng() % 5001);
    card.split_around(data_last_wav(size, 1200 + i), "wav",
                      data_last_wav(10'000 + 4 * (rng() % 5001), 1300 + i), "wav");
  }
  return card.take();
}

// How many of the files missed a failure names.
constexpr std::size_t kMissedShown = 8;

// Every whole file comes back exactly, once; every cut recording is listed from its start, at
// least as long as what was written of it, but one close after another may be refused;
// nothing is listed where no file starts. Of what is listed, the files that reach 64 KiB or
// more past their start number one per 64 KiB of card at most, past the 64 the pass may be
// inside, and the pass reads the card about once; on cards of bursts of headers, each burst
// may add up to `long_per_spacing` such files per 64 KiB.
Scanned expect_found_within_bound(const CutCard& card, std::uint64_t long_per_spacing = 1) {
  const std::uint64_t size = card.bytes.size();
  const Scanned scanned = scan_bytes(card.bytes);
  std::multimap<std::uint64_t, const FoundFile*> by_start;
  for (const FoundFile& f : scanned.found) by_start.emplace(f.extents.at(0).offset, &f);
  Tally whole;
  Tally cut;
  std::set<std::uint64_t> starts;
  for (const Written& w : card.files) {
    starts.insert(w.at);
    const auto [from, to] = by_start.equal_range(w.at);
    const auto listed = std::count_if(from, to, [&](const auto& at_start) {
      const FoundFile& f = *at_start.second;
      if (f.ext != w.ext) return false;
      return w.cut ? f.size >= w.bytes.size() : f.size == w.bytes.size();
    });
    if (w.close) {
      EXPECT_LE(listed, 1) << w.ext << " listed more than once at " << w.at;
      continue;
    }
    Tally& tally = w.cut ? cut : whole;
    tally.written += 1;
    tally.found += listed == 1;
    if (listed != 1 && tally.written - tally.found <= kMissedShown) {
      tally.missed += fmt::format(" {}@{}", w.ext, w.at);
    }
  }
  EXPECT_EQ(whole.found, whole.written)
      << "whole files found " << whole.found << " of " << whole.written << " ("
      << scanned.found.size() << " files listed in all); missed:" << whole.missed;
  EXPECT_EQ(cut.found, cut.written)
      << "cut recordings found " << cut.found << " of " << cut.written << "; missed:" << cut.missed;
  std::string strays;
  for (const FoundFile& f : scanned.found) {
    if (!starts.contains(f.extents.at(0).offset)) {
      strays += fmt::format(" {}@{}", f.ext, f.extents.at(0).offset);
    }
  }
  EXPECT_EQ(strays, "") << "listed where no file starts";
  const auto long_files = std::count_if(scanned.found.begin(), scanned.found.end(),
                                        [](const FoundFile& f) { return f.size >= kTailSpacing; });
  EXPECT_LE(static_cast<std::uint64_t>(long_files),
            long_per_spacing * (size / kTailSpacing) + kMaxListedCut);
  EXPECT_LE(scanned.bytes_read, 2 * size) << "the pass read " << scanned.bytes_read / kMiB
                                          << " MiB of a card of " << size / kMiB << " MiB";
  return scanned;
}

struct CardShape {
  const char* name;
  CutCard (*make)();
  // How many long files the card may list for each 64 KiB of it.
  std::uint64_t long_per_spacing = 1;
};

TEST(NestedCards, FilesWrittenCloseAfterCutRecordingsAreFound) {
  const CardShape shapes[] = {
      {"a recorder's effects of 20 to 40 KB, one a cluster",
       [] { return recorder_card(20'000, 40'000); }},
      {"a recorder's effects under 32 KB, one a cluster",
       [] { return recorder_card(16'000, 32'000); }},
      {"a dashcam's clips cut off, then short files on consecutive clusters", dashcam_card},
      {"cut WAVs 65,024 bytes apart, each a cluster before a tagged WAV",
       [] { return cut_wavs_each_then_a_wav(65'024, tagged_wav); }},
      {"cut WAVs 64 KiB apart, each a cluster before a WAV whose data is last",
       [] { return cut_wavs_each_then_a_wav(64 * 1024, data_last_wav); }},
      {"a voice recorder's memos, the power flickering as every tenth began", voice_memo_card},
      {"a flicker, 3 short WAVs, a long WAV", [] { return bridged_card(kWav, kWav, 3, kWav); }},
      {"a flicker, a short WAV, a long WAV", [] { return bridged_card(kWav, kWav, 1, kWav); }},
      {"a flicker, 30 short WAVs, a long WAV", [] { return bridged_card(kWav, kWav, 30, kWav); }},
      {"a flicker, 3 short AIFFs, a long AIFF",
       [] { return bridged_card(kAiff, kAiff, 3, kAiff); }},
      {"a flicker, 3 short clips, a long clip, each its movie box first",
       [] { return bridged_card(kClip, kClip, 3, kClip); }},
      {"a flicker, 3 short clips, a long WAV", [] { return bridged_card(kWav, kClip, 3, kWav); }},
      {"short cut WAVs, each a cluster before a short WAV", short_cuts_each_then_a_wav},
      {"WAVs whose first cluster lies before a short WAV", wavs_split_around_a_wav},
  };
  for (const CardShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    expect_found_within_bound(shape.make());
  }
}

// ---- Cards no writer makes, of headers that open tails, with whole files between them or none.

constexpr std::uint64_t kCraftedCard = 8 * kMiB;
constexpr std::uint64_t kCraftedSpan = 6 * kMiB;

void put_file(CutCard& card, Written w) {
  std::copy(w.bytes.begin(), w.bytes.end(), card.bytes.begin() + static_cast<std::ptrdiff_t>(w.at));
  card.files.push_back(std::move(w));
}

// What reaches the card of a recording of one kind cut off as it began: its header.
struct Header {
  Recording recording;
  std::uint64_t bytes;
  const char* ext;
};

constexpr Header kWavHeader{wav_placeholder, 44, "wav"};
constexpr Header kAiffHeader{aiff_placeholder, 54, "aif"};
constexpr Header kFilmHeader{empty_movie_film, 40, "mp4"};
constexpr Header kFilmToEndHeader{empty_movie_film_to_end, 40, "mp4"};

// Cut recordings' headers of `kinds` by turns at the first `burst` sectors of every `period`
// over the first kCraftedSpan, each declaring a size to near the card's end or, given
// `declared`, that many bytes.
CutCard crafted_card(std::initializer_list<Header> kinds, std::uint64_t period, std::uint64_t burst,
                     std::uint64_t declared = 0) {
  CutCard card{noise(kCraftedCard, 81), {}};
  std::size_t turn = 0;
  for (std::uint64_t at = 0; at < kCraftedSpan; at += period) {
    for (std::uint64_t start = at; start < at + burst * kSector; start += kSector) {
      const Header& h = kinds.begin()[turn++ % kinds.size()];
      const std::uint64_t size = declared != 0 ? declared : kCraftedCard - kShortOfCardEnd - start;
      put_file(card,
               {start, h.recording(size, h.bytes, static_cast<std::uint32_t>(start / kSector)),
                h.ext, true, false, true});
    }
  }
  return card;
}

// Bursts of `n` WAV headers at consecutive sectors, each declaring 64 KiB, each burst 64 KiB
// after the last header of the one before: every header but a burst's first lies within 64 KiB
// of the one before it.
CutCard bursts_declaring_64k(std::uint64_t n) {
  return crafted_card({kWavHeader}, (n - 1) * kSector + kTailSpacing, n, kTailSpacing);
}

// A whole WAV of a sector, its data last, at every sector over the first kCraftedSpan; with
// `cut_between`, by turns with a cut WAV's header declaring a size to near the card's end, so
// that each whole WAV ends where the next cut one starts.
CutCard whole_wavs_at_every_sector(bool cut_between) {
  CutCard card{noise(kCraftedCard, 81), {}};
  for (std::uint64_t at = 0; at < kCraftedSpan; at += kSector) {
    const auto seed = static_cast<std::uint32_t>(at / kSector);
    if (cut_between && seed % 2 == 0) {
      put_file(card, {at, wav_placeholder(kCraftedCard - kShortOfCardEnd - at, 44, seed), "wav",
                      true, false, true});
    } else {
      put_file(card, {at, data_last_wav(kSector, seed), "wav"});
    }
  }
  return card;
}

// Cut headers at every sector, in bursts or spaced out, each declaring a size to near the card's
// end or one of its own, and whole WAVs of a sector between them or alone: the files listed that
// reach 64 KiB or more past their start number one per 64 KiB of card at most past the 64 the
// pass may be inside, however close the headers lie, or, where bursts of headers lie 64 KiB
// apart, one per header a burst takes, four at most; every whole WAV is found, and the card is
// read about once.
TEST(NestedCards, CraftedTailsStayBoundedAndTheWholeFilesBetweenAreFound) {
  constexpr std::uint64_t kEvery = kCraftedSpan / kSector;
  const CardShape shapes[] = {
      {"a cut WAV at every sector",
       [] { return crafted_card({kWavHeader}, kCraftedSpan, kEvery); }},
      {"a cut film at every sector",
       [] { return crafted_card({kFilmHeader}, kCraftedSpan, kEvery); }},
      {"a film whose media box runs to the card's end at every sector",
       [] { return crafted_card({kFilmToEndHeader}, kCraftedSpan, kEvery); }},
      {"a WAV declaring 64 KiB at every sector",
       [] { return crafted_card({kWavHeader}, kCraftedSpan, kEvery, kTailSpacing); }},
      {"a WAV declaring 96 KiB at every sector",
       [] { return crafted_card({kWavHeader}, kCraftedSpan, kEvery, 96 * 1024); }},
      {"a WAV declaring 1 MiB at every sector",
       [] { return crafted_card({kWavHeader}, kCraftedSpan, kEvery, kMiB); }},
      {"a WAV, an AIFF and a film by turns at every sector, each declaring 64 KiB",
       [] {
         return crafted_card({kWavHeader, kAiffHeader, kFilmHeader}, kCraftedSpan, kEvery,
                             kTailSpacing);
       }},
      {"bursts of 59 cut WAVs every 64 KiB",
       [] { return crafted_card({kWavHeader}, kTailSpacing, 59); }},
      {"a cut WAV every 64 KiB", [] { return crafted_card({kWavHeader}, kTailSpacing, 1); }},
      {"bursts of 60 WAVs declaring 64 KiB, each 64 KiB after the last",
       [] { return bursts_declaring_64k(60); }, kTakenInRun},
      {"bursts of 4 WAVs declaring 64 KiB, each 64 KiB after the last",
       [] { return bursts_declaring_64k(4); }, kTakenInRun},
      {"a cut WAV and a whole WAV of a sector by turns",
       [] { return whole_wavs_at_every_sector(true); }},
      {"a whole WAV of a sector at every sector", [] { return whole_wavs_at_every_sector(false); }},
  };
  for (const CardShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    expect_found_within_bound(shape.make(), shape.long_per_spacing);
  }
}

// Short cut WAVs at every sector, each declaring 60,000 bytes, over the headers after it: each
// is a short file, but one that overlaps the last one taken is refused once the pass is inside
// the tails it counts. What is listed covers the card no more times over than the pass is
// inside files at once.
TEST(NestedCards, ShortHeadersReachingOverTheNextStayBounded) {
  const CutCard card = crafted_card({kWavHeader}, kCraftedSpan, kCraftedSpan / kSector, 60'000);
  const Scanned scanned = expect_found_within_bound(card);
  std::uint64_t listed = 0;
  for (const FoundFile& f : scanned.found) listed += f.size;
  EXPECT_LE(listed, (kMaxInside + 1) * card.bytes.size())
      << scanned.found.size() << " files listed of " << card.files.size();
}

}  // namespace
}  // namespace tsn::carve_test
