// Where an ISO base media file ends, and which extension its brand gives.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/internal/pass_memory.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/fs_fixture.h"
#include "engine/tests/scan_fixtures.h"

namespace tsn {
namespace {

using carve_test::append;
using carve_test::be32;
using carve_test::boxed;
using carve_test::hex;
using carve_test::SampleTable;

Bytes box(const char* type, std::size_t payload) {
  Bytes b(8 + payload, 0x5A);
  carve_test::put_be32(b, 0, static_cast<std::uint32_t>(payload + 8));
  std::memcpy(b.data() + 4, type, 4);
  return b;
}

// A box whose 32-bit length field says 1 and whose real length follows as 64 bits.
Bytes wide_box(const char* type, std::size_t payload) {
  Bytes b = be32(1);
  append(b, type, 4);
  append(b, be32(0));
  append(b, be32(static_cast<std::uint32_t>(payload + 16)));
  b.resize(b.size() + payload, 0x5A);
  return b;
}

Bytes box_with_length(const char* type, std::uint32_t length_field) {
  Bytes b = be32(length_field);
  append(b, type, 4);
  return b;
}

Bytes ftyp(const char* brand) {
  Bytes b = be32(24);
  append(b, hex("'ftyp'"));
  append(b, brand, 4);
  append(b, hex("00 00 00 00 'isom' 'mp41'"));
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

struct BmffCase {
  const char* name;
  Bytes file;
  // Appended after the file; part of the source, not of the file.
  Bytes after;
  std::uint64_t cap;
  Carved want;
};

// A film as recorders write it to survive a cut: a movie box without samples, then a fragment
// box and its media data for each second or so.
Bytes fragmented(int fragments) {
  Bytes film = join({ftyp("iso6"), box("moov", 90)});
  for (int i = 0; i < fragments; ++i) append(film, join({box("moof", 40), box("mdat", 60)}));
  return join({film, box("mfra", 16)});
}

std::vector<BmffCase> cases() {
  const std::uint64_t big = std::uint64_t{64} << 30;
  const Bytes mp4 = join({ftyp("mp42"), box("moov", 100), box("mdat", 3000)});
  const Bytes noise_after = carve_test::noise(700, 3);
  std::vector<BmffCase> out = {
      {"ftyp moov mdat", mp4, {}, big, {mp4.size(), "mp4"}},
      {"mdat without metadata", join({ftyp("mp42"), box("mdat", 3000)}), {}, big, {}},
      {"metadata without media", join({ftyp("mp42"), box("moov", 3000)}), {}, big, {}},
      {"unknown box after mdat ends the file", mp4, box("junk", 40), big, {mp4.size(), "mp4"}},
      {"noise after mdat ends the file", mp4, noise_after, big, {mp4.size(), "mp4"}},
      // The file keeps the whole claim, but only the boxes before the open one are its own
      // beyond doubt.
      {"length field 0 runs to the end of the source",
       join({ftyp("mp42"), box("moov", 10), box_with_length("mdat", 0), Bytes(5000, 1)}),
       {},
       big,
       {24 + 18 + 8 + 5000, "mp4", 24 + 18}},
      {"64-bit length",
       join({ftyp("mp42"), wide_box("mdat", 2000), box("moov", 50)}),
       {},
       big,
       {24 + 2016 + 58, "mp4"}},
      {"length field 4",
       join({ftyp("mp42"), box("moov", 10), box_with_length("mdat", 4)}),
       Bytes(100, 0),
       big,
       {}},
      {"last box cut short by the source",
       join({ftyp("mp42"), box("moov", 10), be32(9000), hex("'mdat'"), Bytes(100, 0)}),
       {},
       big,
       {}},
      {"cap one byte short", mp4, {}, mp4.size() - 1, {}},
      {"cap exactly its length", mp4, {}, mp4.size(), {mp4.size(), "mp4"}},
      {"heic: meta and idat",
       join({ftyp("heic"), box("meta", 200), box("idat", 800)}),
       {},
       big,
       {24 + 208 + 808, "heic"}},
      {"mif1 is heic",
       join({ftyp("mif1"), box("meta", 200), box("mdat", 800)}),
       {},
       big,
       {24 + 208 + 808, "heic"}},
      {"heif is mp4",
       join({ftyp("heif"), box("meta", 200), box("mdat", 800)}),
       {},
       big,
       {24 + 208 + 808, "mp4"}},
      {"avif",
       join({ftyp("avif"), box("meta", 200), box("mdat", 800)}),
       {},
       big,
       {24 + 208 + 808, "avif"}},
      {"quicktime",
       join({ftyp("qt  "), box("wide", 0), box("mdat", 900), box("moov", 90)}),
       {},
       big,
       {24 + 8 + 908 + 98, "mov"}},
      {"canon raw",
       join({ftyp("crx "), box("moov", 90), box("mdat", 900)}),
       {},
       big,
       {24 + 98 + 908, "cr3"}},
      {"m4v",
       join({ftyp("M4V "), box("moov", 90), box("mdat", 900)}),
       {},
       big,
       {24 + 98 + 908, "m4v"}},
      {"3gp",
       join({ftyp("3gp4"), box("moov", 90), box("mdat", 900)}),
       {},
       big,
       {24 + 98 + 908, "3gp"}},
      {"fragments",
       join({ftyp("iso6"), box("moov", 90), box("moof", 40), box("mdat", 300), box("mfra", 16)}),
       {},
       big,
       {24 + 98 + 48 + 308 + 24, "mp4"}},
      {"no ftyp", join({box("moov", 90), box("mdat", 900)}), {}, big, {}},
  };
  out.push_back({"a recorder's fragments, thousands of them",
                 fragmented(7200),
                 noise_after,
                 big,
                 {fragmented(7200).size(), "mp4"}});
  return out;
}

TEST(BmffWalk, TableThroughEveryWindowSize) {
  const std::uint64_t start = 4096;
  for (const BmffCase& c : cases()) {
    Bytes image = carve_test::noise(start, 4);
    append(image, c.file);
    append(image, c.after);
    VecSource source(image);
    for (std::uint64_t capacity : {std::uint64_t{1} << 20, 1ul, 3ul, 8ul, 13ul, 512ul}) {
      WindowReader window(source, capacity);
      auto got = bmff_walk(window, start, c.cap);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got.value().ext, c.want.ext) << c.name << " through a window of " << capacity;
      if (c.want.found()) {
        EXPECT_EQ(got.value().length, c.want.length) << c.name;
        EXPECT_EQ(got.value().proven, c.want.proven) << c.name;
      }
    }
  }
}

// A box header where the box before it ends proves that box's length; the last box's length
// rests on its own word, and what a media box holds the walk does not account for: files
// written over a deleted film, or after a cut, lie there.
TEST(BmffWalk, MediaDataAndTheLastBoxAreOpen) {
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t open_from;
  };
  const Case cases[] = {
      {"media data last", join({ftyp("mp42"), box("moov", 90), box("mdat", 900)}), 24 + 98 + 8},
      {"metadata last", join({ftyp("mp42"), box("mdat", 900), box("moov", 90)}), 24 + 8},
      {"two media boxes: from the first",
       join({ftyp("mp42"), box("moov", 90), box("mdat", 100), box("mdat", 50)}), 24 + 98 + 8},
  };
  for (const Case& c : cases) {
    VecSource source(c.file);
    WindowReader window(source);
    auto got = bmff_walk(window, 0, kBmffCap);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value().length, c.file.size()) << c.name;
    EXPECT_EQ(got.value().open_from, c.open_from) << c.name;
  }
}

Bytes full_box(const char* type, std::initializer_list<std::uint32_t> fields) {
  Bytes b = be32(static_cast<std::uint32_t>(12 + 4 * fields.size()));
  append(b, type, 4);
  append(b, be32(0));
  for (std::uint32_t f : fields) append(b, be32(f));
  return b;
}

// A film of 4,000 bytes of media data from byte 32 and one track whose sample tables are
// `tables` (chunk offsets, samples per chunk, sample sizes).
Bytes film_with_tables(const Bytes& tables) {
  const Bytes track = boxed("trak", boxed("mdia", boxed("minf", boxed("stbl", tables))));
  return join({ftyp("qt  "), box("mdat", 4000), boxed("moov", join({box("mvhd", 100), track}))});
}

// A film's samples that start on a sector are its own, found from its tables with the sizes
// they are given: a chunk's offset and the sizes of the samples before them in their chunk. Counts
// that claim more entries than a table holds take only those it holds, so hostile tables cost no
// more than their bytes.
TEST(BmffWalk, SamplesOnASectorAreTheFilmsOwn) {
  constexpr std::uint32_t kAll = 0xFFFFFFFF;
  const Bytes sizes = full_box("stsz", {0, 6, 512, 700, 300, 1000, 100, 50});
  const Bytes three_a_chunk = full_box("stsc", {1, 1, 3, 1});
  struct Case {
    const char* name;
    Bytes tables;
    std::vector<OwnPart> own_parts;
  };
  const Case cases[] = {
      {"32-bit chunk offsets",
       join({full_box("stco", {2, 512, 2048}), three_a_chunk, sizes}),
       {{512, 512}, {1024, 700}, {2048, 1000}}},
      {"64-bit chunk offsets",
       join({full_box("co64", {2, 0, 512, 0, 2048}), three_a_chunk, sizes}),
       {{512, 512}, {1024, 700}, {2048, 1000}}},
      {"a run of two chunks, then of one",
       join({full_box("stco", {2, 512, 2048}), full_box("stsc", {2, 1, 2, 1, 2, 1, 1}), sizes}),
       {{512, 512}, {1024, 700}, {2048, 300}}},
      {"sound: samples of one size, kept only where their chunks start",
       join({full_box("stco", {2, 512, 1536}), three_a_chunk, full_box("stsz", {4, 3000})}),
       {{512, 12}, {1536, 12}}},
      {"offsets past the film's end",
       join({full_box("stco", {2, 512, kAll}), three_a_chunk, sizes}),
       {{512, 512}, {1024, 700}}},
      {"counts past what the tables hold",
       join({full_box("stco", {kAll, 512, 2048}), full_box("stsc", {kAll, 1, kAll, 1}),
             full_box("stsz", {0, kAll, 512, 700, 300, 1000, 100, 50})}),
       {{512, 512}, {1024, 700}}},
      {"no sample sizes", join({full_box("stco", {2, 512, 2048}), three_a_chunk}), {}},
  };
  for (const Case& c : cases) {
    const Bytes file = film_with_tables(c.tables);
    VecSource source(file);
    WindowReader window(source);
    auto got = bmff_walk(window, 0, kBmffCap);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value().length, file.size()) << c.name;
    EXPECT_EQ(got.value().own_parts, c.own_parts) << c.name;
  }
}

// A film's tables may name one sample start many times (tracks that share chunks, an edit
// that repeats them): the cap on its own parts counts each start once, so a film of fewer
// distinct starts keeps them all, its last one too, and past the cap the film stays open with
// the nearest ones.
TEST(BmffWalk, OwnPartsAreCountedOnceEach) {
  struct Case {
    const char* name;
    std::uint32_t distinct;
    std::size_t kept;
  };
  const Case cases[] = {
      {"each start twice, then one more", 40000, 40001},
      {"more distinct starts than are kept", 70000, kMaxOwnParts},
  };
  for (const Case& c : cases) {
    // Every sector from the second on starts a sample of one sector, named twice but for the
    // last one.
    std::vector<std::uint32_t> offsets;
    for (int twice = 0; twice < 2; ++twice) {
      for (std::uint32_t i = 1; i <= c.distinct; ++i) offsets.push_back(512 * i);
    }
    offsets.push_back(512 * (c.distinct + 1));
    Bytes stco = be32(0);
    append(stco, be32(static_cast<std::uint32_t>(offsets.size())));
    Bytes stsz = be32(0);
    append(stsz, be32(512));
    append(stsz, be32(static_cast<std::uint32_t>(offsets.size())));
    for (std::uint32_t at : offsets) append(stco, be32(at));
    const Bytes tables =
        join({boxed("stco", stco), full_box("stsc", {1, 1, 1, 1}), boxed("stsz", stsz)});
    const Bytes track = boxed("trak", boxed("mdia", boxed("minf", boxed("stbl", tables))));
    Bytes file = join({ftyp("qt  "), box("mdat", 512 * (c.distinct + 2) - 32)});
    append(file, boxed("moov", join({box("mvhd", 100), track})));
    VecSource source(file);
    WindowReader window(source);
    auto got = bmff_walk(window, 0, kBmffCap);
    ASSERT_TRUE(got.ok()) << c.name;
    const std::vector<OwnPart>& parts = got.value().own_parts;
    ASSERT_EQ(parts.size(), c.kept) << c.name;
    EXPECT_EQ(parts.front(), (OwnPart{512, 512})) << c.name;
    EXPECT_EQ(parts.back().at, 512 * std::uint64_t{c.kept}) << c.name;
    EXPECT_TRUE(std::is_sorted(parts.begin(), parts.end())) << c.name;
  }
}

// A track whose sample table holds the given tables.
Bytes track_of(const Bytes& tables) {
  return boxed("trak", boxed("mdia", boxed("minf", boxed("stbl", tables))));
}

// Walking a movie box and its sample tables reads about the box's own bytes, however many
// tables it holds and however far from the film's start it lies: a crafted box of thousands of
// empty tables as much as a real film's few long ones.
TEST(BmffWalk, AMovieBoxCostsItsOwnBytes) {
  constexpr std::size_t kMedia = 2 << 20;
  SampleTable real{{}, {{1, 4}}, {}};
  for (std::uint32_t i = 0; i < 2000; ++i) real.chunks.push_back(512 * (i + 1));
  real.sizes.assign(8000, 100);
  Bytes empty_tables = box("mvhd", 100);
  while (empty_tables.size() < (64 << 10)) append(empty_tables, track_of(full_box("stco", {0})));
  struct Case {
    const char* name;
    Bytes movie;
    std::size_t own_parts;
  };
  const Case cases[] = {
      {"a film's own tables", movie_box(real), 2000},
      {"thousands of empty tables", boxed("moov", empty_tables), 0},
  };
  for (const Case& c : cases) {
    Bytes file = join({ftyp("mp42"), box("mdat", kMedia)});
    append(file, c.movie);
    Bytes card = file;
    append(card, carve_test::noise(1 << 20, 8));
    const testing::RecordingSource source(std::make_shared<VecSource>(card));
    WindowReader window(source);
    auto got = bmff_walk(window, 0, kBmffCap);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value().length, file.size()) << c.name;
    EXPECT_EQ(got.value().own_parts.size(), c.own_parts) << c.name;
    EXPECT_LE(source.bytes_read.load(), 2 * file.size())
        << c.name << ": read " << source.bytes_read.load() << " bytes for a file of "
        << file.size();
  }
}

// Random stretches of what the walks of a card's top-level boxes meet: file headers at sector
// starts, boxes of every known kind and length, 64-bit lengths, boxes no walk knows, lengths
// too short or past the source, noise, and at times a last box that runs to the source's end.
Bytes top_level_card(std::mt19937_64& rng, std::size_t size) {
  Bytes b;
  const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  while (b.size() < size) {
    switch (pick(12)) {
      case 0:
      case 1:
      case 2: {  // a header at the next sector, when a free box can fill the way there
        const std::size_t gap = (512 - b.size() % 512) % 512;
        if (gap >= 8) append(b, box("free", gap - 8));
        append(b, ftyp(pick(2) == 0 ? "mp42" : "heic"));
        break;
      }
      case 3:
        append(b, box("free", pick(4) == 0 ? pick(1200) : 0));
        break;
      case 4: {  // media data of noise, which may look like anything
        const Bytes data = carve_test::noise(pick(3000), rng());
        append(b, join({box("mdat", 0), data}));
        carve_test::put_be32(b, b.size() - data.size() - 8,
                             static_cast<std::uint32_t>(data.size() + 8));
        break;
      }
      case 5:
        append(b, box(pick(2) == 0 ? "moov" : "meta", pick(300)));
        break;
      case 6:
        append(b, box(pick(2) == 0 ? "moof" : "idat", pick(100)));
        break;
      case 7:
        append(b, wide_box(pick(2) == 0 ? "mdat" : "skip", pick(2000)));
        break;
      case 8:
        append(b, pick(2) == 0 ? box("junk", pick(50)) : carve_test::noise(pick(700), rng()));
        break;
      case 9:
        append(b, box_with_length("free", pick(2) == 0 ? 4 : 0x7FFFFFFF));
        break;
      default:
        append(b, box("free", 0));
        break;
    }
  }
  b.resize(size);
  if (pick(4) == 0) append(b, box_with_length("mdat", 0));
  return b;
}

// Every candidate of a card in rising order, walked with the memory of the walks before it and
// on its own: both must agree on every one. The caps take turns, so that a later walk may reach
// less far than an earlier one.
void expect_same_walks(const Bytes& card, std::vector<std::uint64_t> caps, const std::string& what,
                       std::size_t compare_every = 1) {
  const SliceSource source(card);
  WindowReader alone(source);
  WindowReader shared(source);
  PassMemory memory;
  std::size_t turn = 0;
  for (std::uint64_t p = 0; p + 12 <= card.size(); p += 512) {
    if (std::memcmp(card.data() + p + 4, "ftyp", 4) != 0) continue;
    const std::uint64_t cap = caps[turn % caps.size()];
    auto with = bmff_walk(shared, p, cap, &memory);
    ASSERT_TRUE(with.ok());
    if (turn++ % compare_every != 0 && p + 512 < card.size()) continue;
    auto lone = bmff_walk(alone, p, cap);
    ASSERT_TRUE(lone.ok());
    ASSERT_EQ(lone.value(), with.value()) << what << ", candidate at " << p;
  }
}

// A file header at every sector, the rest of each sector filled with the smallest boxes, or
// with one.
Bytes header_at_every_sector(std::size_t sectors, const Bytes& tail, bool one_box = false) {
  Bytes card;
  for (std::size_t i = 0; i < sectors; ++i) {
    append(card, ftyp("mp42"));
    if (one_box) append(card, box("free", 512 - 24 - 8));
    while (card.size() % 512 != 0) append(card, box("free", 0));
  }
  return join({card, tail});
}

TEST(BmffWalk, WalksWithThePassMemoryMatchLoneWalks) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 25; ++round) {
    const Bytes card = top_level_card(rng, 96 * 1024);
    expect_same_walks(card, {kBmffCap}, "round " + std::to_string(round));
    expect_same_walks(card, {20 * 1024}, "round " + std::to_string(round) + " capped");
    expect_same_walks(card, {kBmffCap, 20 * 1024, 3000},
                      "round " + std::to_string(round) + " mixed");
  }
  const Bytes film = join({box("mdat", 100), box("moov", 100)});
  const Bytes chained[] = {header_at_every_sector(120, film),
                           header_at_every_sector(120, box_with_length("free", 9000)),
                           header_at_every_sector(120, join({film, box_with_length("mdat", 0)}))};
  for (const Bytes& card : chained) {
    expect_same_walks(card, {kBmffCap}, "chained");
    expect_same_walks(card, {40 * 1024}, "chained, capped");
    expect_same_walks(card, {kBmffCap, 40 * 1024}, "chained, mixed");
  }
  // More sectors than a walk keeps checkpoints of: past them it keeps every other one.
  const Bytes long_chain = header_at_every_sector(TopBoxMemo::kMaxLinks * 5 / 4, film, true);
  expect_same_walks(long_chain, {kBmffCap, 4 << 20}, "a long chain", 4099);
}

// A card crafted so that every candidate's walk runs on to the far end: a file header at every
// sector, the way between them filled with the smallest boxes, and what ends the walk only at
// the end. Each stretch of boxes is walked once for the whole pass, so the card costs about its
// own reads whichever way its walks end.
TEST(BmffWalk, HeadersAtEverySectorCostTheCardOnce) {
  // Past the pass's first chunk, so that the first walk reads on past what it was lent.
  constexpr std::size_t kSectors = 18 * 1024;
  // The same, with a media box after each header.
  Bytes with_media;
  for (std::size_t i = 0; i < kSectors; ++i) {
    append(with_media, join({ftyp("mp42"), box("mdat", 0)}));
    while (with_media.size() % 512 != 0) append(with_media, box("free", 0));
  }
  append(with_media, box("moov", 100));
  struct Case {
    const char* name;
    Bytes card;
    std::vector<Extent> found;
  };
  const Case cases[] = {
      {"no movie box anywhere", header_at_every_sector(kSectors, carve_test::noise(4096, 5)), {}},
      {"a last box longer than the card",
       header_at_every_sector(kSectors, box_with_length("free", 0x7FFFFFFF)),
       {}},
      {"media at every header and one movie box at the end", with_media, {{0, with_media.size()}}},
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<testing::RecordingSource>(std::make_shared<VecSource>(c.card));
    std::vector<Extent> found;
    for (const FoundFile& f : carve_test::scan_found(source)) found.push_back(f.extents.at(0));
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_LE(source->bytes_read.load(), 3 * c.card.size())
        << c.name << ": read " << source->bytes_read.load() << " bytes of a card of "
        << c.card.size();
  }
}

TEST(BmffWalk, ReadErrorsPassUp) {
  const Bytes last = box("free", 8);
  const Bytes file = join({ftyp("mp42"), box("moov", 100), box("mdat", 3000), last});
  carve_test::ScriptedSource source(file);
  // The last box's type, which the walk reads wherever the window stands.
  const std::uint64_t type_at = file.size() - last.size() + 4;
  source.fail_range(type_at, type_at + 1);
  WindowReader window(source, 64);
  auto got = bmff_walk(window, 0, std::uint64_t{64} << 30);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().os_error(), 5);
}

}  // namespace
}  // namespace tsn
