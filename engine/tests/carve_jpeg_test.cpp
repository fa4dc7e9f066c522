// Where a JPEG ends, whatever the window size.
#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using carve_test::append;
using carve_test::be16;
using carve_test::hex;

// Builds one length-bearing segment: FF, the marker, a big-endian length that counts its own two
// bytes, then the payload filled with 0x20. segment(0xE0, 14) gives FF E0 00 10 and 14 payload
// bytes, 18 in all.
Bytes segment(std::uint8_t marker, std::size_t payload) {
  Bytes s = {0xFF, marker};
  append(s, be16(static_cast<std::uint16_t>(payload + 2)));
  s.resize(s.size() + payload, 0x20);
  return s;
}

const Bytes kSoi = hex("FF D8");
const Bytes kEoi = hex("FF D9");

// SOI, APP0, DQT, SOF0, a scan header, then `scan` as entropy-coded data, then what follows.
Bytes jpeg(const Bytes& scan, const Bytes& after = kEoi) {
  // The segments before the scan data come to 2 + 18 + 69 + 19 + 14 = 122 bytes, so the
  // entropy-coded bytes begin at offset 122.
  Bytes j = kSoi;
  append(j, segment(0xE0, 14));
  append(j, segment(0xDB, 65));
  append(j, segment(0xC0, 15));
  append(j, segment(0xDA, 10));
  append(j, scan);
  append(j, after);
  return j;
}

struct JpegCase {
  const char* name;
  Bytes bytes;
  // Bytes of noise after the image, where a carver must not look for its end.
  std::size_t tail;
  std::uint64_t cap;
  std::optional<std::uint64_t> want;
};

std::vector<JpegCase> cases() {
  std::vector<JpegCase> out;
  // Holds a stuffed FF 00 and a restart marker FF D3, neither of which ends the scan; the FF D9
  // appended after it does.
  const Bytes data = hex("12 34 FF 00 56 FF D3 78 9A FF 00");
  const Bytes whole = jpeg(data);
  out.push_back({"whole", whole, 100, 1 << 20, whole.size()});
  out.push_back({"cap exactly its length", whole, 100, whole.size(), whole.size()});
  // The cap bounds how far from start the image may reach, so a cap one byte short gives no end
  // rather than a shorter one.
  out.push_back({"cap one byte short", whole, 100, whole.size() - 1, std::nullopt});
  // The last three bytes are 00 FF D9, so the source ends on a lone FF inside the scan, with no
  // noise after it.
  out.push_back(
      {"cut short by the source", Bytes(whole.begin(), whole.end() - 3), 0, 1 << 20, std::nullopt});

  Bytes no_scan = kSoi;
  append(no_scan, segment(0xE0, 14));
  append(no_scan, kEoi);
  out.push_back({"end of image before any scan", no_scan, 50, 1 << 20, std::nullopt});

  const Bytes empty_scan = jpeg({});
  out.push_back({"scan followed directly by FF D9", empty_scan, 50, 1 << 20, empty_scan.size()});

  // The scan's trailing FF meets the FF D9 that jpeg appends, so the end lies past an FF FF pair.
  const Bytes fill_then_end = jpeg(hex("11 22 FF"));
  out.push_back({"FF FF D9 ends the scan", fill_then_end, 50, 1 << 20, fill_then_end.size()});

  // With an empty tail the first scan runs straight into a table segment and a second scan header;
  // the end is the FF D9 after the second scan.
  Bytes two_scans = jpeg(data, {});
  append(two_scans, segment(0xC4, 20));
  append(two_scans, segment(0xDA, 10));
  append(two_scans, hex("AA FF 00 BB FF D7 CC"));
  append(two_scans, kEoi);
  out.push_back({"progressive: tables between scans", two_scans, 64, 1 << 20, two_scans.size()});

  Bytes fill_markers = jpeg(data, hex("FF FF FF D9"));
  out.push_back({"fill bytes before the end", fill_markers, 8, 1 << 20, fill_markers.size()});

  // Each comment here has no payload and takes 4 bytes, so many(n) holds n comments plus the scan
  // header, n + 1 segments.
  auto many = [&](std::size_t comments) {
    Bytes j = kSoi;
    for (std::size_t i = 0; i < comments; ++i) append(j, segment(0xFE, 0));
    append(j, segment(0xDA, 10));
    append(j, data);
    append(j, kEoi);
    return j;
  };
  const Bytes limit_segments = many(4095);
  out.push_back({"4096 segments", limit_segments, 0, 1 << 20, limit_segments.size()});
  out.push_back({"4097 segments", many(4096), 0, 1 << 20, std::nullopt});

  Bytes short_length = kSoi;
  append(short_length, hex("FF E0 00 01"));
  out.push_back({"segment length below 2", short_length, 100, 1 << 20, std::nullopt});

  Bytes not_a_marker = kSoi;
  append(not_a_marker, segment(0xE0, 14));
  append(not_a_marker, hex("12 34"));
  out.push_back({"no FF where a marker belongs", not_a_marker, 100, 1 << 20, std::nullopt});

  Bytes marker_02 = kSoi;
  append(marker_02, hex("FF 02 00 04 00 00"));
  out.push_back({"reserved marker 02", marker_02, 100, 1 << 20, std::nullopt});

  // 4000 bytes of scan data outrun a cap of 1000 before any FF D9.
  Bytes scan_past_cap = jpeg(Bytes(4000, 0x55));
  out.push_back({"scan data past the cap", scan_past_cap, 0, 1000, std::nullopt});

  Bytes standalone = kSoi;
  // FF 01 and FF D0 have no length field; the rest of whole follows with its own SOI skipped by
  // subspan(2).
  append(standalone, hex("FF 01 FF D0"));
  append(standalone, std::span(whole).subspan(2));
  out.push_back(
      {"stand-alone markers are stepped over", standalone, 10, 1 << 20, standalone.size()});
  return out;
}

// Every case gives the same answer through windows of every size, so an FF at the very end
// of a window, or a segment header split over two windows, changes nothing.
TEST(JpegEnd, TableThroughEveryWindowSize) {
  const std::uint64_t start = 512;
  for (const JpegCase& c : cases()) {
    // The image starts 512 bytes into noise and is followed by c.tail bytes of noise.
    Bytes image = carve_test::noise(start, 1);
    append(image, c.bytes);
    append(image, carve_test::noise(c.tail, 2));
    VecSource source(image);
    // Windows as small as one byte split every FF pair and every length field across reads.
    for (std::uint64_t capacity : {std::uint64_t{1} << 20, 1ul, 2ul, 3ul, 7ul, 64ul, 509ul}) {
      WindowReader window(source, capacity);
      auto got = jpeg_end(window, start, c.cap);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got.value(), c.want) << c.name << " through a window of " << capacity;
    }
  }
}

TEST(JpegEnd, TheFFAtAWindowsEndIsJudgedByTheNextWindow) {
  // Scan data whose FF falls on the last byte of a 16-byte window, once followed by 00
  // (stuffing) and once by D9 (the end).
  for (std::size_t pad = 0; pad < 24; ++pad) {
    // The scan data starts at offset 122; moving the FF through 24 positions carries it across
    // more than one whole 16-byte window.
    Bytes scan(pad, 0x11);
    append(scan, hex("FF 00 22"));
    const Bytes j = jpeg(scan);
    VecSource source(j);
    WindowReader window(source, 16);
    auto got = jpeg_end(window, 0, 1 << 20);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), j.size()) << "pad " << pad;
  }
}

TEST(JpegEnd, ReadErrorsPassUp) {
  const Bytes j = jpeg(Bytes(3000, 0x33));
  carve_test::ScriptedSource source(j);
  // Byte 2000 lies inside the scan data, which runs from offset 122 to 3122, so the failure
  // happens partway through the scan.
  source.fail_range(2000, 2001);
  WindowReader window(source, 1024);
  auto got = jpeg_end(window, 0, 1 << 20);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().os_error(), 5);
}

TEST(JpegEnd, StartTooCloseToTheEnd) {
  // From offset 1 the source holds FF D8 and one more FF, too short for any segment: the result is
  // no end, not an error.
  VecSource source(hex("00 FF D8 FF"));
  WindowReader window(source);
  auto got = jpeg_end(window, 1, 1 << 20);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::nullopt);
}

}  // namespace
}  // namespace tsn
