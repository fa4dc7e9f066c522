// The Ogg page walk and the carver over it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/internal/media.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

using namespace carve_test;
namespace fs = std::filesystem;

constexpr std::uint8_t kContinued = 0x01;
constexpr std::uint8_t kBegins = 0x02;
constexpr std::uint8_t kEnds = 0x04;

// One page, described by the packets it carries rather than by its segment table.
struct Page {
  std::uint8_t type = 0;
  std::uint32_t serial = 1;
  // Lengths of the packets, or the pieces of packets, on this page.
  std::vector<std::size_t> packets = {100};
  // The last packet goes on in the next page (which then sets kContinued): its piece here is
  // a whole number of 255-byte segments and has no closing lace.
  bool open_end = false;
  // The first bytes of the body: a codec's identification header on a first page.
  Bytes head{};
  std::uint8_t version = 0;
};

Bytes segment_table(const Page& p) {
  Bytes laces;
  for (std::size_t i = 0; i < p.packets.size(); ++i) {
    laces.resize(laces.size() + p.packets[i] / 255, 255);
    const bool last = i + 1 == p.packets.size();
    if (last && p.open_end) {
      EXPECT_EQ(p.packets[i] % 255, 0u) << "an unfinished piece is whole segments";
    } else {
      laces.push_back(static_cast<std::uint8_t>(p.packets[i] % 255));
    }
  }
  EXPECT_LE(laces.size(), 255u);
  return laces;
}

Bytes page_bytes(const Page& p, std::uint32_t sequence) {
  const Bytes laces = segment_table(p);
  Bytes b(27, 0);
  std::memcpy(b.data(), "OggS", 4);
  b[4] = p.version;
  b[5] = p.type;
  put_le(b, 6, std::uint64_t{sequence} * 960, 8);
  put_le(b, 14, p.serial, 4);
  put_le(b, 18, sequence, 4);
  b[26] = static_cast<std::uint8_t>(laces.size());
  append(b, laces);
  Bytes body = p.head;
  const std::size_t length = std::accumulate(p.packets.begin(), p.packets.end(), std::size_t{0});
  EXPECT_LE(body.size(), length);
  for (std::size_t i = body.size(); i < length; ++i) {
    body.push_back(static_cast<std::uint8_t>(i * 7 + sequence * 13 + p.serial));
  }
  body.resize(length);
  append(b, body);
  put_le(b, 22, ogg_crc(0, b), 4);
  return b;
}

// Pages numbered in order within each stream, as a muxer writes them.
Bytes ogg(const std::vector<Page>& pages) {
  std::map<std::uint32_t, std::uint32_t> sequence;
  Bytes out;
  for (const Page& p : pages) append(out, page_bytes(p, sequence[p.serial]++));
  return out;
}

std::uint64_t size_of(const std::vector<Page>& pages, std::size_t n) {
  return ogg(std::vector<Page>(pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(n)))
      .size();
}

Bytes joined(std::initializer_list<std::vector<Page>> parts) {
  std::vector<Page> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return ogg(all);
}

Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x40;
  return b;
}

const Bytes kVorbis =
    hex("01 'vorbis' 00 00 00 00 01 40 1F 00 00 00 00 00 00 00 FA 00 00 00 B8 01");
const Bytes kOpus = hex("'OpusHead' 01 01 38 01 40 1F 00 00 00 00 00");
const Bytes kTheora = hex("80 'theora' 03 02 01 00 04 00 03 00 00 40 00 00 30 00 00 00 00");
const Bytes kSpeex = hex("'Speex   ' '1.2' 00");
const Bytes kFlac = hex("7F 'FLAC' 01 00 00 01 'fLaC' 00 00 00 22");

Page first_page(std::uint32_t serial, const Bytes& head) {
  return {.type = kBegins, .serial = serial, .packets = {head.size()}, .head = head};
}

// A stream of three pages: its first page with the codec's header; a page of data packets
// laced in every way (one of exactly 255 bytes, one longer, and one left open); and a last
// page that finishes the open packet and closes the stream.
std::vector<Page> stream(std::uint32_t serial, const Bytes& head) {
  return {
      first_page(serial, head),
      {.serial = serial, .packets = {255, 600, 3, 510}, .open_end = true},
      {.type = kContinued | kEnds, .serial = serial, .packets = {40, 100}},
  };
}

void expect_run(const OggRun& got, const OggRun& want) {
  EXPECT_EQ(got.ext, want.ext);
  EXPECT_EQ(got.end, want.end);
  EXPECT_EQ(got.pages, want.pages);
  EXPECT_EQ(got.complete, want.complete);
  EXPECT_EQ(got.checksum_failed, want.checksum_failed);
}

// What the walk reports, end counted from the file's start, and whether the carver finds a
// file in the deep pass and in verify mode; a found file is always [start, end).
struct OggCase {
  const char* name;
  Bytes file;
  OggRun want;
  bool deep;
  bool verify;
  // Noise after the file, so a walk that runs on finds nothing by luck.
  bool trailing = true;
};

// Planted after noise at an offset that is no multiple of a sector, read through windows that
// end inside page headers as well as one that holds everything.
void run_ogg_cases(std::span<const OggCase> cases) {
  constexpr std::uint64_t kStart = 1500;
  for (const OggCase& c : cases) {
    Bytes image = noise(kStart, 31);
    append(image, c.file);
    if (c.trailing) append(image, noise(700, 32));
    VecSource source(image);
    for (std::uint64_t capacity : {std::uint64_t{1} << 20, 7ul, 64ul, 4096ul}) {
      SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(capacity));
      WindowReader window(source, capacity);
      auto run = ogg_walk(window, kStart);
      ASSERT_TRUE(run.ok());
      OggRun want = c.want;
      want.end += kStart;
      expect_run(run.value(), want);
      for (bool verify : {false, true}) {
        WindowReader fresh(source, capacity);
        auto hit = carve_media_file(fresh, kStart, MediaKind::Ogg, verify);
        ASSERT_TRUE(hit.ok());
        const Carved found{c.want.end, c.want.ext};
        EXPECT_EQ(hit.value(), (verify ? c.verify : c.deep) ? found : Carved{})
            << (verify ? "verify mode" : "deep pass");
      }
    }
  }
}

TEST(OggWalk, StreamsAndTheirExtensions) {
  const std::vector<Page> vorbis = stream(1, kVorbis);
  const Bytes three = ogg(vorbis);
  // Video and audio interleaved: both first pages lead, as the format requires.
  const auto two_streams = [](const Bytes& head1, const Bytes& head2) {
    return ogg({
        first_page(10, head1),
        first_page(20, head2),
        {.serial = 10, .packets = {300}},
        {.serial = 20, .packets = {200, 70}},
        {.type = kEnds, .serial = 20, .packets = {50}},
        {.type = kEnds, .serial = 10, .packets = {60}},
    });
  };
  const Bytes theora_vorbis = two_streams(kTheora, kVorbis);
  const Bytes vorbis_theora = two_streams(kVorbis, kTheora);
  const Bytes opus_vorbis = two_streams(kOpus, kVorbis);
  const Bytes vorbis_opus = two_streams(kVorbis, kOpus);
  const Bytes opus = ogg(stream(5, kOpus));
  const Bytes speex = ogg(stream(6, kSpeex));
  const Bytes flac = ogg(stream(7, kFlac));
  const Bytes short_opus = ogg(stream(8, Bytes(kOpus.begin(), kOpus.begin() + 7)));
  const Bytes tiny = ogg(stream(9, hex("01 'vorb'")));
  const OggCase cases[] = {
      {"three-page Vorbis", three, {"ogg", three.size(), 3, true, false}, true, true},
      {"ends with the source", three, {"ogg", three.size(), 3, true, false}, true, true, false},
      {"Theora and Vorbis", theora_vorbis, {"ogv", theora_vorbis.size(), 6, true}, true, true},
      {"Vorbis and Theora", vorbis_theora, {"ogv", vorbis_theora.size(), 6, true}, true, true},
      {"Opus", opus, {"opus", opus.size(), 3, true}, true, true},
      {"Opus then Vorbis", opus_vorbis, {"opus", opus_vorbis.size(), 6, true}, true, true},
      {"Vorbis then Opus", vorbis_opus, {"ogg", vorbis_opus.size(), 6, true}, true, true},
      {"Speex", speex, {"ogg", speex.size(), 3, true}, true, true},
      {"FLAC in Ogg", flac, {"ogg", flac.size(), 3, true}, true, true},
      {"Opus header of 7 bytes", short_opus, {"ogg", short_opus.size(), 3, true}, true, true},
      {"Vorbis header of 5 bytes", tiny, {"ogg", tiny.size(), 3, true}, true, true},
  };
  run_ogg_cases(cases);
}

// The last page accepted is part of the file even when it is also the first: a stream of a
// single page that both opens and closes it is a whole file.
TEST(OggWalk, TheClosingPageIsCounted) {
  const Bytes single = ogg({{.type = kBegins | kEnds, .packets = {30}, .head = kVorbis}});
  const std::vector<Page> vorbis = stream(1, kVorbis);
  // After the file, a page of the stream it closed: no chained file, so the walk stops.
  Bytes followed = ogg(vorbis);
  const std::uint64_t closed = followed.size();
  append(followed, page_bytes({.serial = 1, .packets = {20}}, 3));
  // The same page damaged: not being the first page of a chained file, it is not looked at,
  // so no checksum failed.
  const Bytes followed_damaged = flipped(followed, followed.size() - 5);
  const OggCase cases[] = {
      {"one page opening and closing its stream",
       single,
       {"ogg", single.size(), 1, true},
       true,
       true},
      {"the same, ending with the source",
       single,
       {"ogg", single.size(), 1, true},
       true,
       true,
       false},
      {"a page of the closed stream after it", followed, {"ogg", closed, 3, true}, true, true},
      {"a damaged page of the closed stream after it",
       followed_damaged,
       {"ogg", closed, 3, true},
       true,
       true},
  };
  run_ogg_cases(cases);
}

TEST(OggWalk, UnclosedAndDamagedStreams) {
  const std::vector<Page> vorbis = stream(1, kVorbis);
  const Bytes three = ogg(vorbis);
  const std::uint64_t one = size_of(vorbis, 1);
  const std::uint64_t two = size_of(vorbis, 2);
  std::vector<Page> four = vorbis;
  four.insert(four.begin() + 2,
              Page{.type = kContinued, .serial = 1, .packets = {255}, .open_end = true});
  const Bytes four_pages = ogg(four);
  const std::uint64_t three_of_four = size_of(four, 3);
  const Bytes cut_body = cut(three, two + 40);
  const Bytes cut_table = cut(three, two + 28);
  const Bytes cut_header = cut(three, two + 20);
  const Bytes repeated = ogg({vorbis[0], vorbis[1], first_page(1, kVorbis), vorbis[2]});
  const Bytes stranger = ogg({vorbis[0], vorbis[1], {.serial = 2, .packets = {90}}, vorbis[2]});
  Page version1 = vorbis[2];
  version1.version = 1;
  Page type8 = vorbis[2];
  type8.type = 0x08;
  const Bytes two_then_v1 = ogg({vorbis[0], vorbis[1], version1});
  const Bytes two_then_t8 = ogg({vorbis[0], vorbis[1], type8});
  const Bytes open_three = ogg({vorbis[0], vorbis[1], {.serial = 1, .packets = {90}}});
  const OggCase cases[] = {
      {"last page missing", cut(three, two), {"ogg", two, 2, false}, false, true, false},
      {"last page cut in its body", cut_body, {"ogg", two, 2, false}, false, true, false},
      {"last page cut in its segment table", cut_table, {"ogg", two, 2, false}, false, true, false},
      {"last page cut in its header", cut_header, {"ogg", two, 2, false}, false, true, false},
      {"three pages, none closing", open_three, {"ogg", open_three.size(), 3, false}, true, true},
      {"flipped byte in the second page's body",
       flipped(three, one + 40),
       {"ogg", one, 1, false, true},
       false,
       true},
      {"flipped byte in the last page's body",
       flipped(four_pages, three_of_four + 30),
       {"ogg", three_of_four, 3, false, true},
       true,
       true},
      {"flipped checksum", flipped(three, two + 23), {"ogg", two, 2, false, true}, false, true},
      {"first page repeated for an open serial", repeated, {"ogg", two, 2, false}, false, true},
      {"page of a serial never opened", stranger, {"ogg", two, 2, false}, false, true},
      {"page of version 1", two_then_v1, {"ogg", two, 2, false}, false, true},
      {"header type 8", two_then_t8, {"ogg", two, 2, false}, false, true},
      {"first page damaged", flipped(three, 30), {"ogg", 0, 0, false, true}, false, false},
  };
  run_ogg_cases(cases);
}

TEST(OggWalk, ChainedFiles) {
  const std::vector<Page> first = stream(1, kVorbis);
  const std::vector<Page> second = stream(2, kVorbis);
  const std::vector<Page> again = stream(1, kVorbis);
  const std::vector<Page> opus = stream(3, kOpus);
  const Bytes chain = joined({first, second});
  const Bytes reused = joined({first, again});
  const Bytes vorbis_opus = joined({first, opus});
  const Bytes opus_vorbis = joined({opus, first});
  const std::uint64_t one = size_of(first, 3);
  // The second file's first page damaged: the chain is given up and the first file stands.
  const Bytes broken = flipped(chain, one + 35);
  // The second file left unclosed: the run ends open, after enough pages to be carved.
  const Bytes open_tail = cut(chain, one + size_of(second, 2));
  const OggCase cases[] = {
      {"two Vorbis files", chain, {"ogg", chain.size(), 6, true}, true, true},
      {"the second reusing the first's serial",
       reused,
       {"ogg", reused.size(), 6, true},
       true,
       true},
      {"Vorbis then Opus", vorbis_opus, {"ogg", vorbis_opus.size(), 6, true}, true, true},
      {"Opus then Vorbis", opus_vorbis, {"opus", opus_vorbis.size(), 6, true}, true, true},
      {"second file's first page damaged", broken, {"ogg", one, 3, true, true}, true, true},
      {"second file unclosed", open_tail, {"ogg", open_tail.size(), 5, false}, true, true, false},
  };
  run_ogg_cases(cases);
}

TEST(OggWalk, AtMostSixtyFourOpenStreams) {
  std::vector<Page> many;
  for (std::uint32_t s = 1; s <= 65; ++s) many.push_back(first_page(s, kVorbis));
  const Bytes sixty_five = ogg(many);
  const std::uint64_t sixty_four = size_of(many, 64);
  // A stream that closes makes room for another.
  std::vector<Page> room(many.begin(), many.begin() + 64);
  room.push_back({.type = kEnds, .serial = 1, .packets = {10}});
  room.push_back(first_page(65, kVorbis));
  room.push_back({.type = kEnds, .serial = 65, .packets = {10}});
  const Bytes closed_one = ogg(room);
  const OggCase cases[] = {
      {"65 streams", sixty_five, {"ogg", sixty_four, 64, false}, true, true},
      {"64 streams, one closed, one more",
       closed_one,
       {"ogg", closed_one.size(), 67, false},
       true,
       true},
  };
  run_ogg_cases(cases);
}

TEST(OggWalk, ReadErrorsPassUp) {
  const std::vector<Page> vorbis = stream(1, kVorbis);
  const Bytes file = ogg(vorbis);
  const std::uint64_t one = size_of(vorbis, 1);
  const std::uint64_t two = size_of(vorbis, 2);
  struct Case {
    const char* name;
    std::uint64_t from;
  };
  const Case cases[] = {
      {"in a page header", one + 10},
      {"in a segment table", one + 28},
      {"in a page body", two + 100},
      // The walk looks past a file whose streams all closed for a chained one.
      {"just after the last page", file.size() + 2},
  };
  for (const Case& c : cases) {
    for (std::uint64_t capacity : {std::uint64_t{1} << 20, 64ul}) {
      ScriptedSource source(file, file.size() + 64);
      source.fail_range(c.from, c.from + 1);
      WindowReader window(source, capacity);
      EXPECT_FALSE(ogg_walk(window, 0).ok()) << c.name;
      WindowReader fresh(source, capacity);
      EXPECT_FALSE(carve_media_file(fresh, 0, MediaKind::Ogg, false).ok()) << c.name;
    }
  }
}

TEST(OggCrc, KnownValues) {
  const std::string_view check = "123456789";
  const std::span<const std::uint8_t> digits(reinterpret_cast<const std::uint8_t*>(check.data()),
                                             check.size());
  // The catalogued check value of this polynomial with a final inversion is 765E7680.
  EXPECT_EQ(ogg_crc(0, digits), 0x89A1897Fu);
  EXPECT_EQ(ogg_crc(0, {}), 0u);
  // Fed in pieces, the same value.
  EXPECT_EQ(ogg_crc(ogg_crc(0, digits.first(4)), digits.subspan(4)), 0x89A1897Fu);
}

// Every page's checksum recomputed, by a page split of its own rather than the walk's.
std::uint64_t expect_page_checksums(const Bytes& file) {
  std::uint64_t pages = 0;
  for (std::size_t pos = 0; pos < file.size(); ++pages) {
    if (pos + 27 > file.size() || std::memcmp(file.data() + pos, "OggS", 4) != 0) {
      ADD_FAILURE() << "no page at " << pos;
      return pages;
    }
    const std::size_t segments = file[pos + 26];
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) length += file[pos + 27 + i];
    Bytes page(file.begin() + static_cast<std::ptrdiff_t>(pos),
               file.begin() + static_cast<std::ptrdiff_t>(pos + length));
    put_le(page, 22, 0, 4);
    EXPECT_EQ(ogg_crc(0, page), le32(file, pos + 22)) << "page at " << pos;
    pos += length;
  }
  return pages;
}

// Files from real encoders: their checksums are the ones ogg_crc computes, and the walk
// follows each to its last byte.
TEST(OggWalk, RealEncodersFiles) {
  const fs::path dir = made_samples("audio_samples.sh", "audio-samples");
  struct Encoded {
    const char* file;
    const char* ext;
  };
  const Encoded made[] = {{"audio.ogg", "ogg"}, {"audio.opus", "opus"}, {"flac.ogg", "ogg"}};
  for (const Encoded& e : made) {
    SCOPED_TRACE(e.file);
    const Bytes file = read_file(dir / e.file);
    ASSERT_GT(file.size(), 100u);
    const std::uint64_t pages = expect_page_checksums(file);
    VecSource source(file);
    WindowReader window(source);
    auto run = ogg_walk(window, 0);
    ASSERT_TRUE(run.ok());
    expect_run(run.value(), {e.ext, file.size(), pages, true, false});
    WindowReader fresh(source);
    auto hit = carve_media_file(fresh, 0, MediaKind::Ogg, false);
    ASSERT_TRUE(hit.ok());
    EXPECT_EQ(hit.value(), (Carved{file.size(), e.ext}));
  }
}

}  // namespace
}  // namespace tsn
