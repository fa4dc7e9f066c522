// The PNG chunk walk of the deep pass.
#include <cstring>

#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using carve_test::append;
using carve_test::be32;
using carve_test::hex;

// The walk's end bound, 200 MiB. A chunk length of kCap + 1 is refused below, and so is an IEND
// ending one byte past it.
constexpr std::uint64_t kCap = 200ull << 20;

// Builds a chunk of 12 + payload bytes: a big-endian length, the 4-byte type, then the payload and
// the four trailing CRC bytes, all left as filler 0x42. chunk("IHDR", 13) is 25 bytes, and the
// cases that expect a carve keep these filler CRCs as they are.
Bytes chunk(const char* type, std::size_t payload) {
  Bytes c(12 + payload, 0x42);
  carve_test::put_be32(c, 0, static_cast<std::uint32_t>(payload));
  std::memcpy(c.data() + 4, type, 4);
  return c;
}

const Bytes kSignature = hex("89 50 4E 47 0D 0A 1A 0A");

Bytes png(std::initializer_list<Bytes> chunks) {
  Bytes p = kSignature;
  for (const Bytes& c : chunks) append(p, c);
  return p;
}

TEST(PngWalk, Table) {
  struct Case {
    const char* name;
    Bytes file;
    Carved want;
  };
  const Bytes whole = png({chunk("IHDR", 13), chunk("IDAT", 900), chunk("IEND", 0)});
  const Case cases[] = {
      {"whole", whole, {whole.size(), "png"}},
      {"ancillary chunks",
       png({chunk("IHDR", 13), chunk("tEXt", 30), chunk("IDAT", 90), chunk("IEND", 0)}),
       {8 + 25 + 42 + 102 + 12, "png"}},
      {"chunk type with a digit",
       png({chunk("IHDR", 13), chunk("IDA7", 90), chunk("IEND", 0)}),
       {}},
      {"no IEND before the source ends", png({chunk("IHDR", 13), chunk("IDAT", 900)}), {}},
      {"IEND cut short", Bytes(whole.begin(), whole.end() - 1), {}},
      {"chunk longer than the cap", png({be32(kCap + 1), hex("'IDAT'")}), {}},
      {"signature alone", kSignature, {}},
  };
  for (const Case& c : cases) {
    // Each case runs with a 1 MiB window and again with windows of 5 and 8 bytes, no larger than
    // the 8-byte signature, so the walk must read past its window's end.
    for (std::uint64_t capacity : {std::uint64_t{1} << 20, 5ul, 8ul}) {
      // 1024 noise bytes come before the file and the walk starts at 1024, so the length it gives
      // is counted from that start; "whole" expects exactly whole.size().
      Bytes image = carve_test::noise(1024, 5);
      append(image, c.file);
      // Sources end right after the file, so a missing end is never found in noise.
      VecSource source(image);
      WindowReader window(source, capacity);
      auto got = png_walk(window, 1024);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got.value().ext, c.want.ext) << c.name;
      if (c.want.found()) {
        EXPECT_EQ(got.value().length, c.want.length) << c.name;
      }
    }
  }
}

// An IDAT chunk sized so that IEND ends exactly at the 200 MiB limit, or one byte past it.
TEST(PngWalk, TheLimitIsTwoHundredMebibytes) {
  for (std::uint64_t over : {0u, 1u}) {
    const std::uint64_t start = 4096;
    // The 8-byte signature, the 25-byte IHDR chunk, 12 bytes for IDAT's length, type and CRC, and
    // the 12-byte IEND add up with idat to kCap + over.
    const std::uint64_t idat = kCap - 8 - 25 - 12 - 12 + over;
    carve_test::PatchSource source(start + kCap + 4096);
    Bytes head = png({chunk("IHDR", 13)});
    append(head, be32(static_cast<std::uint32_t>(idat)));
    append(head, hex("'IDAT'"));
    source.place(start, head);
    // IEND goes after IDAT's 8-byte header, its data and its 4 CRC bytes. Only the headers are
    // placed; the IDAT data itself is never written.
    source.place(start + 8 + 25 + 12 + idat, chunk("IEND", 0));
    WindowReader window(source);
    auto got = png_walk(window, start);
    ASSERT_TRUE(got.ok());
    if (over == 0) {
      EXPECT_EQ(got.value(), (Carved{kCap, "png"}));
    } else {
      EXPECT_FALSE(got.value().found());
    }
  }
}

TEST(PngWalk, ReadErrorsPassUp) {
  const Bytes file = png({chunk("IHDR", 13), chunk("IDAT", 5000), chunk("IEND", 0)});
  carve_test::ScriptedSource source(file);
  // IEND starts at 8 + 25 + 5012 = 5045, so byte 5046 lies in its length field, beyond the first
  // 4096-byte window.
  source.fail_range(5046, 5047);  // inside the IEND header
  WindowReader window(source, 4096);
  auto got = png_walk(window, 0);
  ASSERT_FALSE(got.ok());
}

}  // namespace
}  // namespace tsn
