// The bounded reads every carver makes through its window.
#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using carve_test::ScriptedSource;

TEST(CarveReads, PeekU32) {
  const Bytes bytes = carve_test::noise(100, 9);
  struct Case {
    std::uint64_t capacity;
    std::uint64_t offset;
    bool present;
  };
  // Of the 100 bytes, offset 96 is the last with four bytes left (96 + 4 = 100); offsets 97 and
  // 100 give no value rather than an error. Windows of 1 and 2 bytes still give all four bytes,
  // and offset 98 is short again.
  const Case cases[] = {
      {1 << 20, 0, true},
      {1 << 20, 96, true},
      {1 << 20, 97, false},
      {1 << 20, 100, false},
      {5, 3, true},  // the window ends inside the four bytes: they come from
                     // the source
      {1, 50, true},
      {2, 98, false},
  };
  for (const Case& c : cases) {
    VecSource source(bytes);
    WindowReader window(source, c.capacity);
    auto got = peek_u32(window, c.offset);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value().has_value(), c.present) << c.offset;
    if (c.present) {
      // Compared with le32, so the four bytes are taken little-endian.
      EXPECT_EQ(*got.value(), le32(bytes, c.offset)) << c.offset;
    }
  }
}

TEST(CarveReads, ReadRange) {
  const Bytes bytes = carve_test::noise(1000, 10);
  struct Case {
    std::uint64_t offset;
    std::uint64_t len;
    bool present;
  };
  // A zero length is present at the source's end (1000) but not past it (5000). 10 + UINT64_MAX -
  // 5 wraps to 4, yet the range is still absent.
  const Case cases[] = {
      {0, 1000, true},  {999, 1, true},   {1000, 0, true},
      {5000, 0, false}, {1, 1000, false}, {10, UINT64_MAX - 5, false},
      {123, 456, true},
  };
  // Windows of 3 and 64 bytes split the ranges across refills; results must match the 1 MiB run.
  for (std::uint64_t capacity : {std::uint64_t{1} << 20, 3ul, 64ul}) {
    for (const Case& c : cases) {
      VecSource source(bytes);
      WindowReader window(source, capacity);
      auto got = read_range(window, c.offset, c.len);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got.value().has_value(), c.present) << c.offset << "+" << c.len;
      if (c.present) {
        EXPECT_EQ(*got.value(), Bytes(bytes.begin() + c.offset, bytes.begin() + c.offset + c.len));
      }
    }
  }
}

TEST(CarveReads, MediaRangesAboveSixtyFourMebibytesAreNotRead) {
  ScriptedSource big(Bytes{}, 100ull << 20);
  WindowReader window(big);
  // Above 64 MiB the call gives no value and reads nothing, since reads() stays empty. 5000 bytes
  // at 1000 still come back in full from the 100 MiB source.
  auto over = read_range_vec(window, 0, (64ull << 20) + 1);
  ASSERT_TRUE(over.ok());
  EXPECT_FALSE(over.value().has_value());
  EXPECT_TRUE(big.reads().empty());
  auto under = read_range_vec(window, 1000, 5000);
  ASSERT_TRUE(under.ok());
  EXPECT_EQ(under.value()->size(), 5000u);
}

TEST(CarveReads, ErrorsOtherThanTheEndPassUp) {
  ScriptedSource source(carve_test::noise(4096, 12));
  // Only byte 2000 fails. The ranges 1999 + 4, 1996 + 8 and 1000 + 2000 each cover it, while a
  // later read at 3000 through the same 64-byte window still succeeds.
  source.fail_range(2000, 2001);
  WindowReader window(source, 64);
  EXPECT_FALSE(peek_u32(window, 1999).ok());
  EXPECT_FALSE(peek_bytes<8>(window, 1996).ok());
  EXPECT_FALSE(read_range(window, 1000, 2000).ok());
  auto clear = peek_bytes<8>(window, 3000);
  ASSERT_TRUE(clear.ok());
  EXPECT_TRUE(clear.value().has_value());
}

}  // namespace
}  // namespace tsn
