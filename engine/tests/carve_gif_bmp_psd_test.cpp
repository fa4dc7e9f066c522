// The GIF block walk, the BMP size test and the PSD section walk of the media carver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/internal/formats.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/limited_child.h"
#include "engine/tests/media_cases.h"

namespace tsn {
namespace {

using namespace carve_test;

// Writes the low n bytes of v, most significant first: v = 0x1234 with n = 2 gives 12 34, and any
// bits above those n bytes are dropped.
void append_be(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Concatenates the parts in the order given, so a GIF can be listed block by block.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// ---- GIF ----

std::size_t colour_table(std::uint8_t packed) {
  // The packed byte's bit 7 says a table follows, and its low three bits k give 2^(k+1) entries of
  // three bytes each. So 0xF7 gives 3 << 8 = 768 bytes, 0x80 gives 6 and 0x81 gives 12; without
  // bit 7 the size is 0.
  return (packed & 0x80) != 0 ? 3u << ((packed & 7) + 1) : 0;
}

Bytes gif_header(std::uint8_t packed, const char* version = "GIF89a") {
  // The first six bytes are overwritten by the version. Then come a little-endian width and height
  // of 4, and with the packed byte and two zero bytes the header reaches 13 bytes before any
  // table.
  Bytes g = hex("00 00 00 00 00 00 04 00 04 00");
  // Copies exactly six characters, so the version string must have at least six.
  std::copy(version, version + 6, g.begin());
  g.push_back(packed);
  append(g, hex("00 00"));
  g.resize(g.size() + colour_table(packed), 0x61);
  return g;
}

// Data sub-blocks of these sizes, then the terminator.
Bytes sub_blocks(std::initializer_list<std::size_t> sizes) {
  // Each size goes into a single length byte, so callers keep sizes at 255 or less. The data bytes
  // are 0x3B, the trailer's byte, so a walk that stopped at the first 0x3B instead of skipping by
  // lengths would end inside an image.
  Bytes b;
  for (std::size_t n : sizes) {
    b.push_back(static_cast<std::uint8_t>(n));
    b.resize(b.size() + n, 0x3B);
  }
  // The zero-length block ends the run; an empty list gives this byte alone.
  b.push_back(0);
  return b;
}

// Introducer 0x21, the label, then the sub-blocks, so extension(0xF9, {4}) is 2 + 1 + 4 + 1 = 8
// bytes.
Bytes extension(std::uint8_t label, std::initializer_list<std::size_t> sizes) {
  Bytes e = {0x21, label};
  append(e, sub_blocks(sizes));
  return e;
}

Bytes gif_image(std::initializer_list<std::size_t> sizes, std::uint8_t packed = 0,
                std::uint8_t code_size = 2) {
  // Separator 0x2C, left and top of 0, then width and height of 4. With the packed byte this makes
  // 10 bytes, followed by any local table, the code size and the sub-blocks. For {20} the image is
  // 10 + 1 + 22 = 33 bytes.
  Bytes i = hex("2C 00 00 00 00 04 00 04 00");
  i.push_back(packed);
  i.resize(i.size() + colour_table(packed), 0x62);
  // The minimum code size; the table expects 12 to be accepted and both 0 and 13 rejected.
  i.push_back(code_size);
  append(i, sub_blocks(sizes));
  return i;
}

const Bytes kTrailer = hex("3B");
const Bytes kControl = extension(0xF9, {4});

TEST(GifWalk, Table) {
  const Bytes still = joined({gif_header(0xF7), kControl, gif_image({20}), kTrailer});
  // Two full 255-byte sub-blocks, local tables, and application and comment extensions, so the
  // walk has to step over every kind of block.
  const Bytes animated =
      joined({gif_header(0x80), extension(0xFF, {11, 3}), kControl, gif_image({255, 255, 7}),
              kControl, gif_image({9}, 0x81), extension(0xFE, {}), kTrailer});
  // Entries with no expected result must be rejected: extensions with no image, the unknown block
  // 0x2A, and code sizes 0 and 13. The 87a case is 13 + (10 + 1 + 3) + 1. The cut at 13 + 768 + 11
  // + 150 lands inside the first 200-byte sub-block, and the cut at 18 lands five bytes into the
  // descriptor.
  const MediaCase cases[] = {
      // 13 + 768 + 8 + (10 + 1 + 22) + 1: up to and including the trailer.
      {"global table of 256 colours", still, {823, "gif"}},
      {"ends with the source", still, {823, "gif"}, {}, false},
      {"animated with local tables and comments", animated, {animated.size(), "gif"}},
      {"version 87a without tables",
       joined({gif_header(0, "GIF87a"), gif_image({1}), kTrailer}),
       {13 + 14 + 1, "gif"}},
      {"extensions only", joined({gif_header(0x80), kControl, kTrailer}), {}},
      {"code size 0", joined({gif_header(0), gif_image({5}, 0, 0), kTrailer}), {}},
      {"code size 12",
       joined({gif_header(0), gif_image({5}, 0, 12), kTrailer}),
       {13 + 18 + 1, "gif"}},
      {"code size 13", joined({gif_header(0), gif_image({5}, 0, 13), kTrailer}), {}},
      {"unknown block", joined({gif_header(0), gif_image({5}), hex("2A"), kTrailer}), {}},
      {"cut inside the image's sub-blocks",
       cut(joined({gif_header(0xF7), gif_image({200, 200})}), 13 + 768 + 11 + 150),
       {},
       std::nullopt,
       false},
      {"cut after the image, before the trailer",
       joined({gif_header(0), gif_image({5})}),
       {},
       std::nullopt,
       false},
      {"cut inside the image descriptor",
       cut(joined({gif_header(0), gif_image({5})}), 18),
       {},
       std::nullopt,
       false},
  };
  run_media_cases(MediaKind::Gif, cases);
}

// The walk must end before the limit: the trailer byte is the file's last.
TEST(GifWalk, TrailerMustLieBeforeTheLimit) {
  // This GIF is 13 + 8 + 43 + 1 = 65 bytes, followed by 100 bytes of noise, so a walk that ran
  // past the cap would still find bytes to read.
  const Bytes gif = joined({gif_header(0), kControl, gif_image({30}), kTrailer});
  VecSource source(joined({gif, noise(100, 5)}));
  const Format* row = format_of({SniffClass::Media, static_cast<std::uint8_t>(MediaKind::Gif)});
  ASSERT_NE(row, nullptr);
  // With a cap of 65 the trailer at offset 64 fits and the whole file is carved. With a cap of 64
  // the trailer lies at the cap and nothing is carved.
  for (const auto& [cap, want] :
       {std::pair{gif.size(), Carved{gif.size(), "gif"}}, std::pair{gif.size() - 1, Carved{}}}) {
    WindowReader window(source);
    auto got = row->carve(window, CarveAt{0, cap, false});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), want) << "cap " << cap;
  }
}

// ---- BMP ----

struct BmpShape {
  // The information header size; 12 switches bitmap() to the core layout with 16-bit width and
  // height.
  std::uint32_t header = 40;
  std::int32_t width = 100;
  // May be negative for top-down rows; every size below uses its absolute value.
  std::int32_t height = 100;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  // Defaults: the pixels right after the headers (and a palette for 8 bits or fewer), and a
  // file size that holds them exactly.
  std::optional<std::uint32_t> offset;
  // Sets only the stated size field: bitmap() still makes the buffer long enough for the pixels.
  std::optional<std::uint32_t> size;
};

std::uint64_t stride(const BmpShape& s) {
  // Bytes per row, rounded up to a multiple of four and computed in 64 bits. Width 100 at 24 bits
  // gives (2400 + 31) / 32 × 4 = 300, width 99 at 8 bits gives 100, and width 33 at 1 bit gives 8.
  return (static_cast<std::uint64_t>(s.width) * s.bits + 31) / 32 * 4;
}

std::uint32_t data_offset(const BmpShape& s) {
  // Four bytes per entry and 2^bits entries at 8 bits or fewer: 1024 bytes at 8 bits, 8 bytes at 1
  // bit, none at 24.
  const std::uint32_t palette = s.bits <= 8 ? 4u << s.bits : 0;
  return s.offset.value_or(14 + s.header + palette);
}

std::uint32_t bmp_size(const BmpShape& s) {
  // By default this is 54 + 300 × 100 = 30054, the figure the first case expects.
  return s.size.value_or(static_cast<std::uint32_t>(
      data_offset(s) + stride(s) * static_cast<std::uint64_t>(std::llabs(s.height))));
}

// The whole file: headers, then 0x77 up to the larger of the stated size and what the pixels
// take.
Bytes bitmap(const BmpShape& s) {
  // This is the end the pixels need, whatever the stated size. With a stated size of 30053 the
  // buffer is still 30054 bytes, so only the field disagrees.
  const std::uint32_t computed = static_cast<std::uint32_t>(
      data_offset(s) + stride(s) * static_cast<std::uint64_t>(std::llabs(s.height)));
  // The third term keeps the headers inside the buffer when the pixels take nothing, as with a
  // width or height of 0.
  Bytes b(std::max({bmp_size(s), computed, 14 + s.header}), 0x77);
  // Header bytes start at zero and only the fields below are set; everything after the headers
  // stays 0x77.
  std::fill(b.begin(), b.begin() + 14 + s.header, 0);
  b[0] = 'B';
  b[1] = 'M';
  // Stated size at offset 2 and pixel offset at 10, both little-endian; the header size at 14
  // selects the layout that follows.
  put_le(b, 2, bmp_size(s), 4);
  put_le(b, 10, data_offset(s), 4);
  put_le(b, 14, s.header, 4);
  if (s.header == 12) {
    put_le(b, 18, static_cast<std::uint16_t>(s.width), 2);
    put_le(b, 20, static_cast<std::uint16_t>(s.height), 2);
    put_le(b, 22, 1, 2);
    put_le(b, 24, s.bits, 2);
  } else {
    // The cast keeps the two's-complement bits, so a height of -100 is stored as its 32-bit
    // pattern.
    put_le(b, 18, static_cast<std::uint32_t>(s.width), 4);
    put_le(b, 22, static_cast<std::uint32_t>(s.height), 4);
    put_le(b, 26, 1, 2);
    put_le(b, 28, s.bits, 2);
    put_le(b, 30, s.compression, 4);
  }
  return b;
}

using BmpEdit = void (*)(BmpShape&);
// Capture-free lambdas in the table convert to this function-pointer type.
Bytes bitmap(BmpEdit edit) {
  BmpShape s;
  edit(s);
  return bitmap(s);
}

MediaCase bmp_case(const char* name, BmpEdit edit, bool found) {
  BmpShape s;
  edit(s);
  // The expected length is the stated size, not the buffer's length, because bitmap() may pad past
  // it.
  return {name, bitmap(s), found ? Carved{bmp_size(s), "bmp"} : Carved{}};
}

TEST(BmpSize, Table) {
  const MediaCase cases[] = {
      {"24-bit 100 x 100", bitmap(BmpShape{}), {30054, "bmp"}},
      {"ends with the source", bitmap(BmpShape{}), {30054, "bmp"}, {}, false},
      {"stated size one byte short of the pixels", bitmap([](BmpShape& s) { s.size = 30053; }), {}},
      bmp_case(
          "top-down", [](BmpShape& s) { s.height = -100; }, true),
      bmp_case(
          "core header", [](BmpShape& s) { s.header = 12; }, true),
      bmp_case(
          "core header with a palette",
          [](BmpShape& s) {
            // Offset 14 + 12 + 8 = 34, rows of 8 bytes, stated size 34 + 800 = 834.
            s.header = 12;
            s.width = 33;
            s.bits = 1;
          },
          true),
      bmp_case(
          "8-bit palette, rows padded",
          [](BmpShape& s) {
            // Rows of 99 bytes are padded to 100 and follow a 1024-byte palette: offset 1078, size
            // 11078.
            s.width = 99;
            s.bits = 8;
          },
          true),
      bmp_case(
          "5th-version header, 32-bit fields",
          [](BmpShape& s) {
            // Offset 14 + 124 = 138, size 138 + 400 × 100 = 40138.
            s.header = 124;
            s.bits = 32;
            s.compression = 3;
          },
          true),
      bmp_case(
          "alpha fields, short",
          [](BmpShape& s) {
            // The pixels need 54 + 40000 = 40054 bytes, so the stated 40053 is one short.
            s.bits = 32;
            s.compression = 6;
            s.size = 40053;
          },
          false),
      bmp_case(
          "run-length with a small size",
          [](BmpShape& s) {
            // The uncompressed end would be 11078, yet a stated 1100 is expected to be accepted,
            // since it lies past the offset of 1078.
            s.bits = 8;
            s.compression = 1;
            s.size = 1100;
          },
          true),
      bmp_case(
          "embedded JPEG, not measured",
          [](BmpShape& s) {
            // A stated 2000, far below the 30054 raw pixels would take, is expected to be
            // accepted.
            s.compression = 4;
            s.size = 2000;
          },
          true),
      bmp_case(
          "compression 7", [](BmpShape& s) { s.compression = 7; }, false),
      bmp_case(
          "width 0",
          [](BmpShape& s) {
            s.width = 0;
            s.size = 3000;
          },
          false),
      bmp_case(
          "width 131,072",
          [](BmpShape& s) {
            // Rows of (131072 + 31) / 32 × 4 = 16384 bytes; one pixel wider is rejected.
            s.width = 131072;
            s.height = 1;
            s.bits = 1;
          },
          true),
      bmp_case(
          "width 131,073",
          [](BmpShape& s) {
            s.width = 131073;
            s.height = 1;
            s.bits = 1;
          },
          false),
      bmp_case(
          "height 0",
          [](BmpShape& s) {
            s.height = 0;
            s.size = 3000;
          },
          false),
      bmp_case(
          "height -131,072",
          [](BmpShape& s) {
            s.width = 1;
            s.height = -131072;
            s.bits = 1;
          },
          true),
      bmp_case(
          "height -131,073",
          [](BmpShape& s) {
            s.width = 1;
            s.height = -131073;
            s.bits = 1;
          },
          false),
      bmp_case(
          "lowest height",
          [](BmpShape& s) {
            // In bitmap() 54 + 300 × 2^31 cut to 32 bits is 54, so the stated 3000 sets the
            // buffer's length.
            s.height = INT32_MIN;
            s.size = 3000;
          },
          false),
      bmp_case(
          "bit count 3", [](BmpShape& s) { s.bits = 3; }, false),
      bmp_case(
          "pixels inside the headers", [](BmpShape& s) { s.offset = 53; }, false),
      bmp_case(
          "pixels at the stated end",
          [](BmpShape& s) {
            // The pixel offset equals the stated size, which leaves no pixel bytes.
            s.compression = 1;
            s.offset = 3000;
            s.size = 3000;
          },
          false),
      {"stated size past the source", cut(bitmap(BmpShape{}), 30000), {}, {}, false},
  };
  run_media_cases(MediaKind::Bmp, cases);
}

TEST(BmpSize, StatedSizeAtMost400MiB) {
  // 419,430,400 bytes; the loop tries this limit and one byte more.
  constexpr std::uint32_t kMax = 400u << 20;
  for (const auto& [size, found] : {std::pair{kMax, true}, std::pair{kMax + 1, false}}) {
    // A source large enough that a file of the full limit starting at 512 still ends inside it.
    PatchSource source(kMax + 4096ull);
    Bytes head = bitmap([](BmpShape& s) {
      // With compression 1 a stated size below the pixels' end is accepted, so only the limit
      // decides.
      s.compression = 1;
      s.size = 3000;
    });
    put_le(head, 2, size, 4);
    source.place(512, head);
    WindowReader window(source);
    auto got = carve_media_file(window, 512, MediaKind::Bmp, false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), (found ? Carved{size, "bmp"} : Carved{})) << size;
  }
}

// ---- PSD and PSB ----

struct PsdShape {
  // 1 builds a PSD and 2 a PSB, whose layer length and run-length counts are wider.
  std::uint16_t version = 1;
  std::uint16_t channels = 3;
  std::uint32_t height = 10;
  std::uint32_t width = 10;
  std::uint16_t depth = 8;
  Bytes colours;
  // One 28-byte block: the '8BIM' signature, a two-byte id, an empty padded name, a length of 16
  // and 16 data bytes.
  Bytes resources =
      hex("'8BIM' 03 ED 00 00 00 00 00 10 00 00 00 48 00 00 00 00 00 48 00 00 00 00 "
          "00 00");
  Bytes layers;
  std::uint16_t compression = 0;
  // For run-length data, each row's packed bytes, but the second row's when that is given.
  std::uint32_t packed = 0;
  std::optional<std::uint32_t> second_row;
};

std::uint64_t rows(const PsdShape& s) {
  // Rows across all channels: 10 × 3 = 30 by default.
  return std::uint64_t{s.height} * s.channels;
}

std::uint64_t row_bytes(const PsdShape& s) {
  // Bits rounded up to whole bytes: width 9 at depth 1 gives 2, width 10 at depth 8 gives 10.
  return (std::uint64_t{s.width} * s.depth + 7) / 8;
}

// Everything up to and including the merged image's compression field.
Bytes psd_head(const PsdShape& s) {
  Bytes p = hex("'8BPS'");
  append_be(p, s.version, 2);
  // Signature and version take 6 bytes; six zero bytes pad this to 12.
  p.resize(12, 0);
  append_be(p, s.channels, 2);
  append_be(p, s.height, 4);
  append_be(p, s.width, 4);
  append_be(p, s.depth, 2);
  // With the colour mode fixed at 3, the header is 26 bytes.
  append_be(p, 3, 2);
  // Each section is a 4-byte big-endian length followed by its bytes, so an empty section still
  // costs 4 bytes.
  append_be(p, s.colours.size(), 4);
  append(p, s.colours);
  append_be(p, s.resources.size(), 4);
  append(p, s.resources);
  append_be(p, s.layers.size(), s.version == 2 ? 8 : 4);
  append(p, s.layers);
  append_be(p, s.compression, 2);
  return p;
}

Bytes psd(const PsdShape& s) {
  Bytes p = psd_head(s);
  // One count per row, 2 bytes in a PSD and 4 in a PSB, then all the counted bytes as 0x44.
  if (s.compression == 1) {
    std::uint64_t data = 0;
    for (std::uint64_t r = 0; r < rows(s); ++r) {
      // Only row 1 takes second_row, so a single oversized row sits among rows that keep the
      // limit.
      const std::uint32_t n = r == 1 ? s.second_row.value_or(s.packed) : s.packed;
      append_be(p, n, s.version == 2 ? 4 : 2);
      data += n;
    }
    p.resize(p.size() + data, 0x44);
  } else {
    // Raw data of row_bytes × rows bytes: 10 × 30 = 300 by default.
    p.resize(p.size() + row_bytes(s) * rows(s), 0x33);
  }
  return p;
}

using PsdEdit = void (*)(PsdShape&);
PsdShape shaped(PsdEdit edit) {
  PsdShape s;
  edit(s);
  return s;
}
Bytes psd(PsdEdit edit) {
  return psd(shaped(edit));
}

MediaCase psd_case(const char* name, PsdEdit edit, bool found) {
  const PsdShape s = shaped(edit);
  const Bytes file = psd(s);
  // Expects the whole built file, tagged psb for version 2.
  return {name, file, found ? Carved{file.size(), s.version == 2 ? "psb" : "psd"} : Carved{}};
}

TEST(PsdWalk, Table) {
  const MediaCase cases[] = {
      // 26 + 4 + 0 + 4 + 28 + 4 + 0 + 2 + 3 channels x 10 rows x 10 bytes.
      {"8-bit RGB 10 x 10, raw", psd(PsdShape{}), {368, "psd"}},
      {"ends with the source", psd(PsdShape{}), {368, "psd"}, {}, false},
      psd_case(
          "indexed colours and layers",
          [](PsdShape& s) {
            // 26 + 4 + 768 + 4 + 28 + 4 + 40 + 2 + 100 = 976 bytes.
            s.channels = 1;
            s.colours = Bytes(768, 9);
            s.layers = Bytes(40, 0x4C);
          },
          true),
      {"large document",
       psd([](PsdShape& s) {
         s.version = 2;
         s.layers = Bytes(40, 0x4C);
       }),
       {26 + 4 + 4 + 28 + 8 + 40 + 2 + 300, "psb"}},
      psd_case(
          "one bit deep, rows of 2 bytes",
          [](PsdShape& s) {
            s.channels = 2;
            s.width = 9;
            s.depth = 1;
          },
          true),
      psd_case(
          "resources of another program",
          [](PsdShape& s) { s.resources = hex("'MeSa' 00 01 00 00 00 00 00 00"); }, true),
      psd_case(
          "resources of no known program",
          [](PsdShape& s) { s.resources = hex("'8BIX' 00 01 00 00 00 00 00 00"); }, false),
      psd_case(
          "no resources", [](PsdShape& s) { s.resources = {}; }, true),
      psd_case(
          "run-length rows at their most",
          [](PsdShape& s) {
            // Rows of 10 bytes accept counts up to 22, that is 2 × 10 + 2; the next case puts 23
            // in one row.
            s.compression = 1;
            s.packed = 22;
          },
          true),
      psd_case(
          "run-length row one past its most",
          [](PsdShape& s) {
            s.compression = 1;
            s.packed = 5;
            s.second_row = 23;
          },
          false),
      psd_case(
          "large run-length rows at their most",
          [](PsdShape& s) {
            // For rows of 300 bytes, 602 = 2 × 300 + 2 is accepted and 603 is not.
            s.version = 2;
            s.width = 300;
            s.compression = 1;
            s.packed = 602;
          },
          true),
      psd_case(
          "large run-length row one past its most",
          [](PsdShape& s) {
            s.version = 2;
            s.width = 300;
            s.compression = 1;
            s.packed = 5;
            s.second_row = 603;
          },
          false),
      // 40,000 entries: the table is read in more than one piece.
      psd_case(
          "run-length table over 64 KiB",
          [](PsdShape& s) {
            // 2 × 20000 = 40,000 counts of 2 bytes each, an 80,000-byte table.
            s.channels = 2;
            s.height = 20000;
            s.width = 1;
            s.compression = 1;
            s.packed = 1;
          },
          true),
      psd_case(
          "compression 2", [](PsdShape& s) { s.compression = 2; }, false),
      psd_case(
          "width 30,000",
          [](PsdShape& s) {
            // At depth 1 and one row, 30,000 is the widest PSD accepted; a PSB takes 30,001.
            s.channels = 1;
            s.height = 1;
            s.width = 30000;
            s.depth = 1;
          },
          true),
      psd_case(
          "width 30,001",
          [](PsdShape& s) {
            s.channels = 1;
            s.height = 1;
            s.width = 30001;
            s.depth = 1;
          },
          false),
      psd_case(
          "large width 30,001",
          [](PsdShape& s) {
            s.version = 2;
            s.channels = 1;
            s.height = 1;
            s.width = 30001;
            s.depth = 1;
          },
          true),
      psd_case(
          "large height 300,001",
          [](PsdShape& s) {
            s.version = 2;
            s.channels = 1;
            s.height = 300001;
            s.width = 1;
            s.depth = 1;
          },
          false),
      psd_case(
          "no channels", [](PsdShape& s) { s.channels = 0; }, false),
      psd_case(
          "57 channels",
          [](PsdShape& s) {
            s.channels = 57;
            s.height = 1;
            s.width = 1;
          },
          false),
      psd_case(
          "width 0", [](PsdShape& s) { s.width = 0; }, false),
      {"image data past the source", cut(psd(PsdShape{}), 367), {}, {}, false},
      {"run-length data past the source",
       cut(psd([](PsdShape& s) {
             // A table of 60 bytes and 600 data bytes, cut one byte before its end.
             s.compression = 1;
             s.packed = 20;
           }),
           26 + 4 + 4 + 28 + 4 + 2 + 60 + 599),
       {},
       std::nullopt,
       false},
      {"colour data past the source",
       cut(psd([](PsdShape& s) { s.colours = Bytes(2000, 1); }), 1000),
       {},
       std::nullopt,
       false},
  };
  run_media_cases(MediaKind::Psd, cases);
}

// The layer-and-mask length of a large document is 64 bits wide; the file must still end
// within 4 GiB of its start.
TEST(PsdWalk, EndsWithin4GiB) {
  // kFixed is 344, so a layer length of kMax − 344 ends the file exactly at 4 GiB, and one byte
  // more goes past it.
  constexpr std::uint64_t kMax = 4ull << 30;
  // Header, empty colour data and resources, the layer length field, compression 0, 3 x 10 x 10.
  constexpr std::uint64_t kFixed = 26 + 4 + 4 + 8 + 2 + 300;
  for (const auto& [layers, found] :
       {std::pair{kMax - kFixed, true}, std::pair{kMax - kFixed + 1, false}}) {
    Bytes head = psd_head(shaped([](PsdShape& s) {
      s.version = 2;
      s.resources = {};
    }));
    // Over the zero-length field the writer put there.
    head.resize(26 + 4 + 4);
    // The large length replaces the zero, written in 8 bytes.
    append_be(head, layers, 8);
    // The source extends 1 MiB past 4 GiB, so the file's end lies inside it.
    PatchSource source(kMax + (1 << 20));
    source.place(0, head);
    WindowReader window(source);
    auto got = carve_media_file(window, 0, MediaKind::Psd, false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), (found ? Carved{kMax, "psb"} : Carved{})) << layers;
  }
}

// Millions of rows of a large document's run-length table are never held at once.
TEST(PsdWalk, LongRunLengthTableReadInPieces) {
  if (!kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under sanitizers";
  // 300,000 rows of 50 channels: a table of 60 MB, which one read of media data could still
  // gather whole; every row packed to nothing.
  const Bytes head = psd_head(shaped([](PsdShape& s) {
    s.version = 2;
    s.channels = 50;
    s.height = 300000;
    s.width = 1;
    s.resources = {};
    s.compression = 1;
  }));
  // Counts are 4 bytes wide in a PSB: 300,000 × 50 × 4 = 60,000,000 bytes.
  const std::uint64_t table = 300000ull * 50 * 4;
  PatchSource source(head.size() + table + 4096);
  source.place(0, head);
  // The carve has to succeed within a 16 MiB limit, well below the table's size.
  const bool fits = passes_within(16ull << 20, [&] {
    WindowReader window(source);
    auto got = carve_media_file(window, 0, MediaKind::Psd, false);
    return got.ok() && got.value() == Carved{head.size() + table, "psb"};
  });
  EXPECT_TRUE(fits);
}

// ---- All three ----

TEST(GifBmpPsd, ReadErrorsPassUp) {
  // The GIF fails at 13 + 11 + 201, after the descriptor, code size and first 200-byte sub-block.
  // The BMP fails at 40, inside the header spanning 14 to 54. The PSD fails at 40, inside the
  // resources that start at 34. The run-length table starts at 68 and spans 80,000 bytes, so 70000
  // falls in its later part.
  const MediaReadError cases[] = {
      // The length byte of the second sub-block.
      {"GIF sub-block", MediaKind::Gif, joined({gif_header(0), gif_image({200, 200}), kTrailer}),
       13 + 11 + 201},
      {"BMP information header", MediaKind::Bmp, bitmap(BmpShape{}), 40},
      {"PSD resources", MediaKind::Psd, psd(PsdShape{}), 40},
      {"PSD run-length table", MediaKind::Psd, psd([](PsdShape& s) {
         s.channels = 2;
         s.height = 20000;
         s.width = 1;
         s.compression = 1;
         s.packed = 1;
       }),
       70000},
  };
  run_read_error_cases(cases, 64);
}

}  // namespace
}  // namespace tsn
