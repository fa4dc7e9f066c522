// The RAR 4 block walk and the RAR 5 header walk of the document carver.
#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using namespace carve_test;

// 64 GiB is the end bound that the RAR 4 and RAR 5 walks share in the limit test below.
constexpr std::uint64_t kCap = 64ull << 30;

TEST(Rar4Walk, Table) {
  const Bytes whole = rar4({main4(), file4(300), end4()});
  // A type 0x7A block with flag 0x8000, a 4-byte little-endian field of 40 and 40 data bytes. Its
  // expected length adds its whole size to the 7-byte marker, the 13-byte main block and the
  // 7-byte end block (the end block alone gives 14).
  const Bytes service = block4(0x7A, 0x8000, le(40, 4), 40);
  // Dropping the last 7 bytes removes the end block, so the walk runs out of source before finding
  // one.
  const Bytes without = cut(whole, whole.size() - 7);
  // "whole archive" appears both with and without a final false and carves the same length each
  // time. The 41 in the long-block row is the 7-byte header, the 4-byte size field and 30 data
  // bytes. A header CRC off by one, a set encryption flag in the main block, or a type just below
  // or above the accepted range each leave nothing found.
  const DocCase cases[] = {
      {"whole archive", whole, {whole.size(), "rar"}},
      {"ends with the source", whole, {whole.size(), "rar"}, false},
      {"only the end block", rar4({end4()}), {14, "rar"}},
      {"service block with data",
       rar4({main4(), service, end4()}),
       {7 + 13 + service.size() + 7, "rar"}},
      // A recovery record of the old kind: data follows only with the long-block flag.
      {"other block with long-block data",
       rar4({main4(), block4(0x78, 0x8000, le(30, 4), 30), end4()}),
       {7 + 13 + 41 + 7, "rar"}},
      {"other block with long-block flag and a short header",
       rar4({main4(), block4(0x78, 0x8000, {}), end4()}),
       {}},
      {"large file whose high half is zero",
       rar4({main4(), file4(0, 0), end4()}),
       {7 + 13 + 7 + 25 + 8 + 5 + 7, "rar"}},
      {"large-file flag on a header too short for it",
       rar4({main4(), block4(0x74, 0x8100, Bytes(25, 0)), end4()}),
       {}},
      {"large file running past the source", rar4({main4(), file4(0, 1), end4()}), {}},
      {"header CRC off by one",
       rar4({main4(), block4(0x74, 0x8000, Bytes(25, 0), 0, 1), end4()}),
       {}},
      {"encrypted headers", rar4({main4(0x0080), file4(300), end4()}), {}},
      {"type below the range", rar4({main4(), block4(0x71, 0, {}), end4()}), {}},
      {"type above the range", rar4({main4(), block4(0x7C, 0, {}), end4()}), {}},
      {"header size below 7", rar4({hex("00 00 74 00 00 06 00")}), {}},
      {"no end block", without, {}, false},
      {"data running past the source", rar4({main4(), cut(file4(5000), 100)}), {}, false},
  };
  // Every row goes through the document carver as RAR 4.
  run_doc_cases(DocKind::Rar4, cases);
}

TEST(Rar5Walk, Table) {
  const Bytes whole = rar5({main5(), file5(700), end5()});
  Bytes wide_extra = vint(3);  // extra-area size, skipped: the extra area is part of the header
  append(wide_extra, vint(0));
  append(wide_extra, hex("01 01 00"));
  // A type 3 header with flag 0x0001. Its size covers the extra area, so the expected length just
  // adds with_extra.size().
  const Bytes with_extra = header5(3, 0x0001, wide_extra);
  // The largest size whose integer fits in the bytes the walk looks at first.
  Bytes largest = vint(3);
  append(largest, vint(0));
  // Pads the header body to 2,097,151 bytes, which is 2^21 - 1. In the expected length, 4 + 3 are
  // the four bytes before the size and the three bytes of the size integer, since 21 bits at 7 per
  // byte take three bytes.
  largest.resize((1u << 21) - 1, 0x20);
  // Type 2 with flag 0x0002 and nothing after it, so the data size the flag announces would have
  // to lie past the header's end.
  Bytes data_size_past_header = vint(2);
  append(data_size_past_header, vint(0x0002));
  Bytes oversized_data_size = vint(2);
  append(oversized_data_size, vint(0x0002));
  // Ten groups of 7 bits make 70 bits, more than a 64-bit data size holds.
  append(oversized_data_size, hex("FF FF FF FF FF FF FF FF FF 7F"));
  // The "2 MiB" header size is one past the 2,097,151 accepted above. Types 0 and 6 fall outside
  // the accepted range. A type 4 encryption header is refused even when it comes before the main
  // header.
  const DocCase cases[] = {
      {"whole archive", whole, {whole.size(), "rar"}},
      {"ends with the source", whole, {whole.size(), "rar"}, false},
      {"header with an extra area",
       rar5({main5(), with_extra, end5()}),
       {8 + main5().size() + with_extra.size() + end5().size(), "rar"}},
      {"header of 2,097,151 bytes",
       rar5({main5(), header5_raw(largest), end5()}),
       {8 + main5().size() + 4 + 3 + largest.size() + end5().size(), "rar"}},
      {"encryption header", rar5({header5(4, 0, hex("00 00 00")), main5(), end5()}), {}},
      {"header size 0", rar5({main5(), header5_raw({}), end5()}), {}},
      {"header size of 2 MiB", rar5({main5(), hex("00 00 00 00 80 80 80 01"), Bytes(64, 0)}), {}},
      {"header CRC off by one", rar5({main5(), header5_raw(hex("05 00 00"), 0, 1)}), {}},
      {"type 0", rar5({main5(), header5(0, 0), end5()}), {}},
      {"type 6", rar5({main5(), header5(6, 0), end5()}), {}},
      {"data size past the header's end", rar5({main5(), header5_raw(data_size_past_header)}), {}},
      {"data size beyond 64 bits", rar5({main5(), header5_raw(oversized_data_size), end5()}), {}},
      {"data running past the source", rar5({main5(), file5(5000)}), {}, false},
      {"no end header", rar5({main5(), file5(10)}), {}, false},
      {"header cut to five bytes", rar5({main5(), cut(end5(), 5)}), {}, false},
  };
  // Every row goes through the document carver as RAR 5.
  run_doc_cases(DocKind::Rar5, cases);
}

// A file's data is jumped over by its recorded size, so both walks reach the 64 GiB limit
// without reading it: an archive ending exactly there is carved, one byte more is not.
TEST(RarWalk, TheLimitIsSixtyFourGibibytes) {
  const std::uint64_t start = 4096;
  for (std::uint64_t over : {0u, 1u}) {
    struct Layout {
      DocKind kind;
      Bytes prefix;
      std::uint64_t data;
      Bytes end;
    };
    // Sizes the RAR 4 data so that the marker, main block, big-file header, data and end block
    // total kCap + over; the assertion below checks this.
    const std::uint64_t data4 = kCap - rar4({main4(), file4(0, 0)}).size() - end4().size() + over;
    // The RAR 4 file header holds the 64-bit data size as a low and a high 32-bit half.
    const Bytes file4_big =
        file4(static_cast<std::uint32_t>(data4), static_cast<std::uint32_t>(data4 >> 32));
    // The data-size integer of a 64 GiB file takes six bytes whatever its exact value.
    const std::uint64_t data5 =
        kCap - rar5({main5(), file5_header(kCap)}).size() - end5().size() + over;
    const Layout layouts[] = {
        {DocKind::Rar4, rar4({main4(), file4_big}), data4, end4()},
        {DocKind::Rar5, rar5({main5(), file5_header(data5)}), data5, end5()},
    };
    for (const Layout& l : layouts) {
      // The source is start + kCap + 4096 bytes, but only the prefix and the end header are
      // placed. The walk can reach the end block only by stepping over the data by its recorded
      // size.
      carve_test::PatchSource source(start + kCap + 4096);
      source.place(start, l.prefix);
      source.place(start + l.prefix.size() + l.data, l.end);
      ASSERT_EQ(l.prefix.size() + l.data + l.end.size(), kCap + over);
      WindowReader window(source);
      // Both layouts are carved from the same start, and the loop's second pass with over = 1 must
      // find nothing.
      auto got = carve_document(window, start, l.kind);
      ASSERT_TRUE(got.ok());
      if (over == 0) {
        EXPECT_EQ(got.value(), (Carved{kCap, "rar"})) << static_cast<int>(l.kind);
      } else {
        EXPECT_FALSE(got.value().found()) << static_cast<int>(l.kind);
      }
    }
  }
}

TEST(RarWalk, ReadErrorsPassUp) {
  // Each archive's 3000 data bytes are much larger than the 512-byte window used below, so the end
  // header is read in a later window than the headers before it.
  const Bytes four = rar4({main4(), file4(3000), end4()});
  const Bytes five = rar5({main5(), file5(3000), end5()});
  // Inside the end header, after the data the walk jumps over.
  const DocReadError cases[] = {
      {"RAR 4 end header", DocKind::Rar4, four, four.size() - 3},
      {"RAR 5 end header", DocKind::Rar5, five, five.size() - 3},
  };
  run_read_error_cases(cases, 512);
}

}  // namespace
}  // namespace tsn
