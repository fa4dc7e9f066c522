/*
 * Builds a one-gibibyte disk image that looks like a used camera card, with photos, raw files,
 * clips, PDFs and DOCX documents on sector boundaries between noise and zeros, and records where
 * each file went. card_plan fixes the list of items from one seed; ItemMaker generates their bytes
 * on worker threads and hands them over in order to write_card, which places each one and follows
 * it with a random gap from CardWriter. camera_card reuses an image and its list when both exist
 * at full size; otherwise it builds them under temporary names and renames them into place.
 */
#include "bench/camera_card.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "engine/source.h"
#include "imaging/image.h"
#include "imaging/jpeg_encode.h"

namespace tsn::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kImageSize = 1024 * kMiB;
// Files and gaps begin on 512-byte boundaries, like sectors of a card.
constexpr std::uint64_t kSector = 512;
// Bump when anything planted changes, so an old cached image is not reused.
constexpr int kLayoutVersion = 3;
constexpr std::uint64_t kCardSeed = 20250214;

// Every file draws from a seed of its own, so that files can be made in any order, on any
// thread, and still come out byte for byte the same (splitmix64).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The remainder of one draw, so n must not be zero.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  void fill(std::uint8_t* out, std::size_t n) {
    // Each pass draws eight bytes and copies only as many as remain, e.g. n = 13 takes two draws
    // and uses 8 and then 5 bytes.
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out + i, &v, std::min<std::size_t>(8, n - i));
    }
  }

 private:
  std::uint64_t state_;
};

// Writes the low width bytes of v, lowest first; put_be writes them highest first, e.g. 0x0102
// with width 2 gives 02 01 and 01 02.
void put_le(Bytes& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be(Bytes& b, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// By hand rather than vector::insert, which g++ 12 at -O3 wrongly warns about.
void append(Bytes& to, std::span<const std::uint8_t> bytes) {
  const std::size_t at = to.size();
  to.resize(at + bytes.size());
  // memcpy is skipped for empty input, whose data pointer may be null.
  if (!bytes.empty()) std::memcpy(to.data() + at, bytes.data(), bytes.size());
}
void append(Bytes& to, std::string_view text) {
  append(to, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- Pictures

// One channel of a grid of random values, read between its points (cells of 2^shift pixels).
class SoftField {
 public:
  // Keeps (size >> shift) + 2 grid points per row and per column, three channels each, so the last
  // pixel still has a right and a lower neighbour to blend with; e.g. width 4000 with shift 9
  // gives 7 + 2 = 9 columns. Values are drawn uniformly from low to high inclusive.
  SoftField(std::uint32_t width, std::uint32_t height, unsigned shift, int low, int high, Rng& rng)
      : columns_((width >> shift) + 2), shift_(shift) {
    values_.resize(std::size_t{columns_} * ((height >> shift) + 2) * 3);
    for (int& v : values_)
      v = low + static_cast<int>(rng.below(static_cast<std::uint64_t>(high - low + 1)));
    row_.resize(std::size_t{columns_} * 3);
  }

  // Readies row y; at() then reads pixels of it.
  void start_row(std::uint32_t y) {
    // gy is the grid row above y and fy its distance into the cell; row_ is a linear blend
    // weighted 2^shift - fy and fy. E.g. shift 4, y 37: gy 2, fy 5, so 11/16 of grid row 2 and
    // 5/16 of row 3.
    const std::uint32_t gy = y >> shift_, fy = y & ((1u << shift_) - 1);
    const int* above = &values_[std::size_t{gy} * columns_ * 3];
    const int* below = above + std::size_t{columns_} * 3;
    for (std::size_t i = 0; i < row_.size(); ++i) {
      row_[i] =
          (above[i] * static_cast<int>((1u << shift_) - fy) + below[i] * static_cast<int>(fy)) >>
          shift_;
    }
  }
  // The same blend along x inside the prepared row, so start_row must have run for the current y.
  int at(std::uint32_t x, unsigned channel) const {
    const std::uint32_t gx = x >> shift_, fx = x & ((1u << shift_) - 1);
    const int left = row_[gx * 3 + channel], right = row_[(gx + 1) * 3 + channel];
    return (left * static_cast<int>((1u << shift_) - fx) + right * static_cast<int>(fx)) >> shift_;
  }

 private:
  std::vector<int> values_;
  std::vector<int> row_;
  std::uint32_t columns_;
  unsigned shift_;
};

}  // namespace

// Sums a broad field over 512-pixel cells (20 to 235), a texture over 16-pixel cells (-40 to 40)
// and per-pixel grain, then clamps each channel to 0..255. All of it comes from one Rng, so the
// same arguments give the same picture.
Image camera_picture(std::uint32_t width, std::uint32_t height, std::uint64_t seed, int noise) {
  Rng rng(seed);
  SoftField broad(width, height, 9, 20, 235, rng);
  SoftField texture(width, height, 4, -40, 40, rng);
  auto blank = Image::blank(width, height, PixelLayout::Rgb, SampleDepth::U8);
  if (!blank) std::abort();
  Image image = std::move(blank).value();
  std::vector<std::uint8_t> grain(std::size_t{width} * 3);
  // Grain bytes modulo span, less noise, fall in -noise..noise, e.g. noise 12: span 25, values -12
  // to 12.
  const unsigned span = static_cast<unsigned>(2 * noise + 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    broad.start_row(y);
    texture.start_row(y);
    rng.fill(grain.data(), grain.size());
    std::uint8_t* row = image.pixels.data() + std::size_t{y} * image.row_bytes();
    for (std::uint32_t x = 0; x < width; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        const int v =
            broad.at(x, c) + texture.at(x, c) + static_cast<int>(grain[x * 3 + c] % span) - noise;
        row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return image;
}

namespace {

// ---- TIFF directories (EXIF and DNG), little-endian

struct Field {
  // One TIFF directory entry; value holds the encoded bytes, which sit inside the entry when four
  // or fewer and after the directory otherwise.
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes value;
};

constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5,
                        kSRational = 10;

Field shorts(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
  Field f{tag, kShort, static_cast<std::uint32_t>(values.size()), {}};
  for (auto v : values) put_le(f.value, v, 2);
  return f;
}
Field longs(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
  Field f{tag, kLong, static_cast<std::uint32_t>(values.size()), {}};
  for (auto v : values) put_le(f.value, v, 4);
  return f;
}
Field bytes(std::uint16_t tag, std::initializer_list<std::uint8_t> values) {
  Field f{tag, kByte, static_cast<std::uint32_t>(values.size()), Bytes(values)};
  return f;
}
Field ascii(std::uint16_t tag, std::string_view text) {
  // ASCII counts include the closing zero, so an eight-letter text counts 9.
  Field f{tag, kAscii, static_cast<std::uint32_t>(text.size() + 1), {}};
  append(f.value, text);
  f.value.push_back(0);
  return f;
}
// Numerator and denominator pairs.
Field rationals(std::uint16_t tag, std::uint16_t type, std::initializer_list<std::uint32_t> pairs) {
  // The count is the number of pairs, half the values given.
  Field f{tag, type, static_cast<std::uint32_t>(pairs.size() / 2), {}};
  for (auto v : pairs) put_le(f.value, v, 4);
  return f;
}

// Entry count (2), twelve bytes per entry and the next-directory offset (4), plus every value too
// long for its entry, rounded to an even size; e.g. a 13-byte text adds (13 + 1) & ~1 = 14.
std::uint32_t directory_size(const std::vector<Field>& fields) {
  std::size_t size = 2 + 12 * fields.size() + 4;
  for (const Field& f : fields) {
    if (f.value.size() > 4) size += (f.value.size() + 1) & ~std::size_t{1};
  }
  return static_cast<std::uint32_t>(size);
}

// A directory to stand at `at` of its file, its longer values right after it.
Bytes directory(std::vector<Field> fields, std::uint32_t at, std::uint32_t next) {
  // Entries have to appear in ascending tag order, so callers may list fields in any order.
  std::sort(fields.begin(), fields.end(),
            [](const Field& a, const Field& b) { return a.tag < b.tag; });
  Bytes out, extra;
  put_le(out, fields.size(), 2);
  // Long values start right after the fixed part, so their offsets depend on at, the directory's
  // place in the file.
  const std::uint32_t data_at = at + 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
  for (const Field& f : fields) {
    put_le(out, f.tag, 2);
    put_le(out, f.type, 2);
    put_le(out, f.count, 4);
    if (f.value.size() <= 4) {
      Bytes inline_value = f.value;
      // A short value is left-aligned in its four-byte slot and padded with zeros.
      inline_value.resize(4, 0);
      append(out, inline_value);
    } else {
      put_le(out, data_at + extra.size(), 4);
      append(extra, f.value);
      // Keeps every following value at an even offset, matching directory_size's rounding.
      if (extra.size() % 2 != 0) extra.push_back(0);
    }
  }
  put_le(out, next, 4);
  append(out, extra);
  return out;
}

// The APP1 segment a camera writes first: maker, model, when, and the picture's size.
Bytes exif_segment(std::uint32_t width, std::uint32_t height, std::uint64_t index) {
  // The timestamp is derived from index so files differ: the day runs 1 to 28, the hour 8 to 19,
  // and minute and second vary with index.
  const std::string when = fmt::format("2024:05:{:02} {:02}:{:02}:{:02}", 1 + index / 100 % 28,
                                       8 + index / 60 % 12, index % 60, index * 7 % 60);
  std::vector<Field> main = {ascii(271, "Tessarin"), ascii(272, "Bench Camera"), shorts(274, {1}),
                             ascii(306, when), longs(34665, {0})};
  // The link to the second directory needs its offset, which depends on the first's size: a
  // placeholder of the same size is measured, then replaced. The eight-byte header puts the first
  // directory at 8.
  const std::uint32_t exif_at = 8 + directory_size(main);
  main.back() = longs(34665, {exif_at});
  const std::vector<Field> exif = {ascii(36867, when), longs(40962, {width}),
                                   longs(40963, {height})};
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  append(tiff, directory(main, 8, 0));
  append(tiff, directory(exif, exif_at, 0));
  Bytes segment = {0xFF, 0xE1};
  // The segment length counts its own two bytes, the six-byte identifier and the TIFF data, but
  // not the marker.
  put_be(segment, 2 + 6 + tiff.size(), 2);
  append(segment, std::string_view("Exif\0\0", 6));
  append(segment, tiff);
  return segment;
}

Bytes make_jpeg(std::uint32_t width, std::uint32_t height, std::uint64_t seed, int noise,
                std::uint64_t index) {
  const Image picture = camera_picture(width, height, seed, noise);
  auto encoded = encode_jpeg(picture, {.quality = 92});
  if (!encoded) std::abort();
  const Bytes& plain = encoded.value();
  // The encoder's first two bytes are the start-of-image marker; the metadata segment goes right
  // after it, ahead of the rest of the encoded file.
  Bytes file = {plain[0], plain[1]};
  append(file, exif_segment(width, height, index));
  append(file, std::span(plain).subspan(2));
  return file;
}

// libpng's write callback: appends each block to the Bytes given as the io pointer.
void png_write_to(png_structp png, png_bytep data, png_size_t n) {
  append(*static_cast<Bytes*>(png_get_io_ptr(png)), std::span(data, n));
}
// Output goes to memory, so a flush has nothing to do.
void png_flush_nothing(png_structp) {}

Bytes make_png(std::uint32_t width, std::uint32_t height, std::uint64_t seed, int noise) {
  const Image picture = camera_picture(width, height, seed, noise);
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write_to, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, picture.pixels.data() + std::size_t{y} * picture.row_bytes());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An uncompressed colour-filter DNG: one directory and one strip of 12-bit samples in 16 bits.
Bytes make_dng(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  // Two bytes per sample, all in one strip.
  const std::uint64_t strip = std::uint64_t{width} * height * 2;
  std::vector<Field> fields = {
      longs(254, {0}),
      longs(256, {width}),
      longs(257, {height}),
      shorts(258, {16}),
      shorts(259, {1}),
      shorts(262, {32803}),
      ascii(271, "Tessarin"),
      ascii(272, "Bench Camera"),
      longs(273, {0}),
      shorts(277, {1}),
      longs(278, {height}),
      longs(279, {static_cast<std::uint32_t>(strip)}),
      shorts(284, {1}),
      shorts(33421, {2, 2}),
      bytes(33422, {0, 1, 1, 2}),
      bytes(50706, {1, 4, 0, 0}),
      bytes(50707, {1, 1, 0, 0}),
      ascii(50708, "Tessarin Bench Camera"),
      longs(50717, {4095}),
      rationals(50721, kSRational, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1}),
      rationals(50728, kRational, {1, 1, 1, 1, 1, 1}),
      shorts(50778, {21})};
  // As with EXIF, the strip follows the directory, so its offset is known only after measuring;
  // fields[8] is the placeholder entry made with tag 273.
  const std::uint32_t strip_at = 8 + directory_size(fields);
  fields[8] = longs(273, {strip_at});
  Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0};
  append(file, directory(fields, 8, 0));
  const std::size_t at = file.size();
  file.resize(at + strip);
  Rng rng(seed);
  std::vector<std::uint8_t> grain(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    rng.fill(grain.data(), grain.size());
    std::uint8_t* row = file.data() + at + std::size_t{y} * width * 2;
    for (std::uint32_t x = 0; x < width; ++x) {
      // Mixes a slow gradient over 128-pixel blocks, a step by the parity of x and y so the four
      // positions of each 2x2 block differ, and grain, masked to twelve bits. E.g. x 1, y 1, grain
      // 0: 700 + 300 = 1000.
      const std::uint32_t level =
          ((x >> 7) * 37 + (y >> 7) * 53 + (x & 1) * 700 + (y & 1) * 300 + grain[x] * 4) & 0xFFF;
      // Stored low byte first, matching the II byte order in the header.
      row[2 * x] = static_cast<std::uint8_t>(level);
      row[2 * x + 1] = static_cast<std::uint8_t>(level >> 8);
    }
  }
  return file;
}

// An ISO media box: a four-byte big-endian size that counts its own eight-byte header, then the
// type and the payload.
Bytes box(std::string_view type, std::span<const std::uint8_t> payload) {
  Bytes b;
  put_be(b, 8 + payload.size(), 4);
  append(b, type);
  append(b, payload);
  return b;
}

// A clip as a camera writes it: ftyp, the media data, then the movie's description.
Bytes make_video(std::uint64_t media_bytes, std::uint64_t seed, bool quicktime) {
  Rng rng(seed);
  Bytes ftyp;
  append(ftyp, quicktime ? std::string_view("qt  \0\0\0\0qt  ", 12)
                         : std::string_view("mp42\0\0\0\0isommp42", 16));
  Bytes file = box("ftyp", ftyp);
  // A QuickTime clip gets an empty eight-byte wide box before the media data.
  if (quicktime) append(file, box("wide", {}));
  Bytes mdat;
  // The mdat header is written by hand so its payload can be filled in place rather than built and
  // copied.
  put_be(mdat, 8 + media_bytes, 4);
  append(mdat, "mdat");
  mdat.resize(8 + media_bytes);
  rng.fill(mdat.data() + 8, media_bytes);
  append(file, mdat);
  Bytes mvhd;
  put_be(mvhd, 0, 4);            // version, flags
  put_be(mvhd, 0, 8);            // created, modified
  put_be(mvhd, 1000, 4);         // the timescale
  put_be(mvhd, 120'000, 4);      // two minutes
  put_be(mvhd, 0x0001'0000, 4);  // rate 1.0
  put_be(mvhd, 0x0100, 2);       // volume 1.0
  mvhd.resize(100, 0);           // reserved, the matrix, the next track
  // The track box holds 40000 random bytes, so only its size is like a camera's.
  Bytes tables(40000);
  rng.fill(tables.data(), tables.size());
  Bytes moov = box("mvhd", mvhd);
  append(moov, box("trak", tables));
  append(file, box("moov", moov));
  return file;
}

// window_bits picks the framing: 15 gives a zlib stream, as the PDF's FlateDecode reads, and -15
// raw deflate, as ZIP members hold. The buffer is sized by deflateBound, so one Z_FINISH call
// finishes the stream.
Bytes deflated(std::span<const std::uint8_t> data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A scanned page: one picture, drawn over the whole page.
Bytes make_pdf(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  // The content stream's transform scales the image over the whole 612 by 792 page.
  const Image page = camera_picture(width, height, seed, 3);
  const Bytes picture = deflated(page.pixels, 15);
  const std::string draw = "q 612 0 0 792 0 0 cm /Im1 Do Q\n";
  Bytes file;
  std::vector<std::size_t> offsets;
  // Objects are numbered 1, 2, ... in the order they are added, and offsets records where each
  // starts for the cross-reference table; the references 2 0 R to 5 0 R below rely on this order.
  const auto object = [&](std::string_view head, std::span<const std::uint8_t> stream) {
    offsets.push_back(file.size());
    append(file, fmt::format("{} 0 obj\n", offsets.size()));
    append(file, head);
    if (!stream.empty()) {
      append(file, "\nstream\n");
      append(file, stream);
      append(file, "\nendstream");
    }
    append(file, "\nendobj\n");
  };
  append(file, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  object("<</Type/Catalog/Pages 2 0 R>>", {});
  object("<</Type/Pages/Kids[3 0 R]/Count 1>>", {});
  object(
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</XObject<</Im1 5 0 R>>>>"
      "/Contents 4 0 R>>",
      {});
  object(fmt::format("<</Length {}>>", draw.size()),
         std::span(reinterpret_cast<const std::uint8_t*>(draw.data()), draw.size()));
  object(fmt::format("<</Type/XObject/Subtype/Image/Width {}/Height {}/ColorSpace/DeviceRGB"
                     "/BitsPerComponent 8/Filter/FlateDecode/Length {}>>",
                     width, height, picture.size()),
         picture);
  const std::size_t xref = file.size();
  // The table has one entry more than objects: object 0, the head of the free list, comes first.
  append(file, fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1));
  // Each entry is exactly 20 bytes, led by a ten-digit offset.
  for (std::size_t at : offsets) append(file, fmt::format("{:010} 00000 n \n", at));
  append(file, fmt::format("trailer\n<</Size {}/Root 1 0 R>>\nstartxref\n{}\n%%EOF\n",
                           offsets.size() + 1, xref));
  return file;
}

struct Member {
  std::string name;
  Bytes content;
  bool deflate = true;
};

Bytes write_zip(const std::vector<Member>& members) {
  Bytes out, central;
  for (const Member& m : members) {
    // The CRC and the uncompressed size are of the original content, whether or not it is
    // deflated.
    const Bytes data = m.deflate ? deflated(m.content, -15) : m.content;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, m.content.data(), static_cast<uInt>(m.content.size())));
    const std::size_t offset = out.size();
    // The fields shared by the local header and the central entry, from the version needed to the
    // extra field's length; the central entry puts the version made by in front of them.
    const auto common = [&](Bytes& b) {
      put_le(b, 20, 2);
      put_le(b, 0, 2);
      // Method 8 for deflated members, 0 for stored ones.
      put_le(b, m.deflate ? 8 : 0, 2);
      put_le(b, 0x58B1'5A21, 4);  // 2024-05-17 11:17:02
      put_le(b, crc, 4);
      put_le(b, data.size(), 4);
      put_le(b, m.content.size(), 4);
      put_le(b, m.name.size(), 2);
      put_le(b, 0, 2);
    };
    put_le(out, 0x04034B50, 4);
    common(out);
    append(out, m.name);
    append(out, data);
    put_le(central, 0x02014B50, 4);
    put_le(central, 20, 2);
    common(central);
    put_le(central, 0, 6);  // comment length, first disk, internal attributes
    put_le(central, 0, 4);  // external attributes
    // Each central entry points back to its local header's offset.
    put_le(central, offset, 4);
    append(central, m.name);
  }
  const std::size_t directory_at = out.size();
  append(out, central);
  // The end record: disk numbers, the entry count twice, and the central directory's size and
  // offset.
  put_le(out, 0x06054B50, 4);
  put_le(out, 0, 4);
  put_le(out, members.size(), 2);
  put_le(out, members.size(), 2);
  put_le(out, central.size(), 4);
  put_le(out, directory_at, 4);
  put_le(out, 0, 2);
  return out;
}

Bytes text_bytes(std::string_view text) {
  Bytes b;
  append(b, text);
  return b;
}

// A report with pages of text and one photo in it.
Bytes make_docx(std::uint32_t paragraphs, std::uint64_t seed) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "card",  "photo", "the",    "of",      "recovered", "season", "trip",  "and",
      "river", "light", "family", "morning", "harbour",   "walk",   "notes", "to"};
  Rng rng(seed);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (std::uint32_t p = 0; p < paragraphs; ++p) {
    body += "<w:p><w:r><w:t>";
    // Each paragraph has 20 to 79 words drawn from kWords.
    for (std::uint64_t w = 20 + rng.below(60); w > 0; --w) {
      body += kWords[rng.below(kWords.size())];
      body += ' ';
    }
    body += "</w:t></w:r></w:p>";
  }
  body += "</w:body></w:document>";
  // The photo uses a seed derived from the document's, separate from the Rng that drew the text.
  const Image photo = camera_picture(1600, 1200, seed ^ 0xD0C, 6);
  auto jpeg = encode_jpeg(photo, {.quality = 85});
  if (!jpeg) std::abort();
  // The JPEG member is stored rather than deflated, since its data is already compressed.
  return write_zip({
      {"[Content_Types].xml",
       text_bytes("<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                  "package/2006/content-types\"><Default Extension=\"jpeg\" "
                  "ContentType=\"image/jpeg\"/><Override PartName=\"/word/document.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument."
                  "wordprocessingml.document.main+xml\"/></Types>")},
      {"_rels/.rels",
       text_bytes("<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas."
                  "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
                  "Target=\"word/document.xml\"/></Relationships>")},
      {"word/document.xml", text_bytes(body)},
      {"word/media/image1.jpeg", std::move(jpeg).value(), false},
  });
}

// ---- The plan of the card

enum class Kind : std::uint8_t { Jpeg, Png, Raw, Mp4, Mov, Pdf, Docx };

struct Item {
  Kind kind;
  std::uint32_t width = 0, height = 0;
  std::uint64_t bytes = 0;  // media bytes of a video, paragraphs of a document
  std::uint64_t seed = 0;
  int noise = 0;
};

std::string_view ext_of(Kind kind) {
  constexpr std::array<std::string_view, 7> kExts = {"jpg", "png", "dng", "mp4",
                                                     "mov", "pdf", "docx"};
  // Indexed by Kind's value, so this order must match the enum's.
  return kExts[static_cast<std::size_t>(kind)];
}

// 12 to 24 megapixels, as the cameras and phones of the last ten years take them.
constexpr std::array<std::array<std::uint32_t, 2>, 5> kCameraSizes = {
    {{4000, 3000}, {4608, 3456}, {5184, 3456}, {5472, 3648}, {6000, 4000}}};

// 96 JPEGs, three PNGs, three DNGs, two clips, three PDFs and three documents, 110 items in all,
// drawn in a fixed order from kCardSeed so the plan is the same on every run.
std::vector<Item> card_plan() {
  Rng rng(kCardSeed);
  std::vector<Item> items;
  const auto photo = [&](Kind kind, std::array<std::uint32_t, 2> size, int noise) {
    // One photo in four is portrait, with width and height swapped.
    const bool portrait = rng.below(4) == 0;
    items.push_back({kind, size[portrait ? 1 : 0], size[portrait ? 0 : 1], 0, rng.next(), noise});
  };
  for (int i = 0; i < 96; ++i) {
    photo(Kind::Jpeg, kCameraSizes[rng.below(kCameraSizes.size())],
          12 + static_cast<int>(rng.below(6)));
  }
  photo(Kind::Png, {5472, 3648}, 3);
  photo(Kind::Png, {6000, 4500}, 2);
  photo(Kind::Png, {7360, 4912}, 2);
  // Raw files use only the first three camera sizes, the smallest.
  for (int i = 0; i < 3; ++i) photo(Kind::Raw, kCameraSizes[rng.below(3)], 0);
  // Clips are 40 MiB and 24 MiB of media, each plus up to one more MiB.
  items.push_back({Kind::Mp4, 0, 0, 40 * kMiB + rng.below(kMiB), rng.next(), 0});
  items.push_back({Kind::Mov, 0, 0, 24 * kMiB + rng.below(kMiB), rng.next(), 0});
  for (int i = 0; i < 3; ++i) items.push_back({Kind::Pdf, 1240, 1754, 0, rng.next(), 0});
  for (int i = 0; i < 3; ++i)
    items.push_back({Kind::Docx, 0, 0, 200 + rng.below(400), rng.next(), 0});
  // Shuffled as a card fills over months of use, not sorted by kind.
  for (std::size_t i = items.size() - 1; i > 0; --i) std::swap(items[i], items[rng.below(i + 1)]);
  return items;
}

// index reaches only the JPEG's timestamp; every other kind depends on its item alone.
Bytes make_item(const Item& item, std::uint64_t index) {
  switch (item.kind) {
    case Kind::Jpeg:
      return make_jpeg(item.width, item.height, item.seed, item.noise, index);
    case Kind::Png:
      return make_png(item.width, item.height, item.seed, item.noise);
    case Kind::Raw:
      return make_dng(item.width, item.height, item.seed);
    case Kind::Mp4:
    case Kind::Mov:
      return make_video(item.bytes, item.seed, item.kind == Kind::Mov);
    case Kind::Pdf:
      return make_pdf(item.width, item.height, item.seed);
    case Kind::Docx:
      return make_docx(static_cast<std::uint32_t>(item.bytes), item.seed);
  }
  return {};
}

// ---- Writing the card

class CardWriter {
 public:
  // The writer's own Rng draws gaps and noise, apart from the plan's.
  explicit CardWriter(int fd) : fd_(fd), rng_(kCardSeed ^ 0x6A9) {}

  bool write(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      // pwrite may write fewer bytes than asked, so the loop resumes with the rest; zero or an
      // error gives false.
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  // Noise or zeros from `from` to `to`: what earlier files and a fresh format leave behind.
  bool fill(std::uint64_t from, std::uint64_t to, bool zeros) {
    // One buffer of at most 4 MiB is reused and shrunk on the last pass, e.g. 9 MiB is written as
    // 4, 4 and 1.
    Bytes chunk(std::min<std::uint64_t>(to - from, 4 * kMiB));
    for (std::uint64_t at = from; at < to; at += chunk.size()) {
      chunk.resize(std::min<std::uint64_t>(to - at, chunk.size()));
      if (zeros) {
        std::fill(chunk.begin(), chunk.end(), 0);
      } else {
        rng_.fill(chunk.data(), chunk.size());
      }
      if (!write(at, chunk)) return false;
    }
    return true;
  }

  // The gap after a file: mostly a few sectors of noise, sometimes a longer stretch of
  // zeros or of an older file's remains. Answers where the next file goes.
  std::optional<std::uint64_t> gap(std::uint64_t at) {
    // Of twenty rolls, twelve give 0 to 63 sectors of noise, five give 128 KiB to about 2 MiB of
    // zeros and three give 1 to 4 MiB of noise.
    const std::uint64_t roll = rng_.below(20);
    const bool zeros = roll >= 12 && roll < 17;
    const std::uint64_t length = roll < 12   ? kSector * rng_.below(64)
                                 : roll < 17 ? 128 * 1024 + rng_.below(2 * kMiB)
                                             : kMiB + rng_.below(3 * kMiB);
    // The end is rounded down to a sector and held within the image, so the next file starts
    // aligned.
    const std::uint64_t end = std::min(kImageSize, (at + length) / kSector * kSector);
    if (!fill(at, end, zeros)) return std::nullopt;
    return end;
  }

 private:
  int fd_;
  Rng rng_;
};

// Makes the items on several threads, at most a few ahead of the writer, and hands them
// over in the plan's order.
class ItemMaker {
 public:
  // Half the cores, from one to six threads, counting at least two cores when the number is
  // unknown.
  explicit ItemMaker(const std::vector<Item>& items) : items_(items), made_(items.size()) {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min(cores / 2, 6u); ++i)
      threads_.emplace_back([this] { work(); });
  }
  // Workers stop at their next wait; one in the middle of an item finishes it first, so the join
  // may wait for that item.
  ~ItemMaker() {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Blocks until the item is made, moves it out and frees its slot, then raises taken_ so workers
  // may run further ahead.
  Bytes take(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return made_[index].has_value(); });
    Bytes bytes = std::move(*made_[index]);
    made_[index].reset();
    taken_ = index + 1;
    changed_.notify_all();
    return bytes;
  }

 private:
  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          // A worker claims the next item only while it is fewer than twice the thread count past
          // what has been taken, which bounds the bytes held in made_; e.g. 4 threads and taken_
          // 10 allow items up to 17.
          return quitting_ || (next_ < items_.size() && next_ < taken_ + 2 * threads_.size());
        });
        if (quitting_) return;
        index = next_++;
      }
      // Made outside the lock, so items are built in parallel.
      Bytes bytes = make_item(items_[index], index);
      std::lock_guard lock(mutex_);
      made_[index] = std::move(bytes);
      changed_.notify_all();
    }
  }

  const std::vector<Item>& items_;
  // One slot per item, filled by a worker and emptied by take.
  std::vector<std::optional<Bytes>> made_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0, taken_ = 0;
  bool quitting_ = false;
};

double megapixels(const Item& item) {
  const bool photo = item.kind == Kind::Jpeg || item.kind == Kind::Png || item.kind == Kind::Raw;
  return photo ? static_cast<double>(item.width) * item.height / 1e6 : 0.0;
}

// Places each item in plan order after 4 MiB of zeros, each followed by a gap, then fills the rest
// of the image with noise; the list of planted files comes back only when every write and the
// close succeed.
std::optional<std::vector<PlantedFile>> write_card(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  const std::vector<Item> items = card_plan();
  CardWriter writer(fd);
  std::vector<PlantedFile> planted;
  // The card's first megabytes: its reserved area, zeros where the file system was.
  std::uint64_t at = 4 * kMiB;
  bool written = writer.fill(0, at, true);
  {
    ItemMaker maker(items);
    for (std::size_t i = 0; i < items.size() && written; ++i) {
      const Bytes file = maker.take(i);
      // A file that would pass the image's end is skipped, though it was still taken from the
      // maker so the order holds.
      if (at + file.size() > kImageSize) continue;
      written = writer.write(at, file);
      planted.push_back(
          {std::string(ext_of(items[i].kind)), at, file.size(), megapixels(items[i])});
      // The gap starts at the next sector boundary after the file, e.g. a file ending at 5000
      // gives 5120.
      const auto next = writer.gap((at + file.size() + kSector - 1) / kSector * kSector);
      written = written && next.has_value();
      // A failed gap moves at to the end, so no later fill writes anything.
      at = next.value_or(kImageSize);
    }
  }
  written = written && writer.fill(at, kImageSize, false);
  if (::close(fd) != 0 || !written) return std::nullopt;
  return planted;
}

fs::path list_path(const fs::path& image) {
  // The list sits beside the image, its name with .txt added.
  return image.string() + ".txt";
}

bool save_list(const fs::path& path, const std::vector<PlantedFile>& planted) {
  // Written under a temporary name and renamed, so the real name never holds a half-written list.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp);
    for (const auto& p : planted) {
      out << p.ext << ' ' << p.offset << ' ' << p.size << ' ' << p.megapixels << '\n';
    }
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

std::vector<PlantedFile> load_list(const fs::path& path) {
  std::vector<PlantedFile> planted;
  std::ifstream in(path);
  PlantedFile p;
  while (in >> p.ext >> p.offset >> p.size >> p.megapixels) planted.push_back(p);
  return planted;
}

}  // namespace

std::optional<CameraCard> camera_card(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The name carries kLayoutVersion, so raising it makes earlier images miss.
  CameraCard card{dir / fmt::format("whole_job_v{}.img", kLayoutVersion), {}};
  const fs::path list = list_path(card.image);
  // The image is reused only if its list exists and it has the full size.
  if (fs::exists(list, ec) && fs::file_size(card.image, ec) == kImageSize) {
    card.planted = load_list(list);
    return card;
  }
  std::printf("making %s (once, about a minute)\n", card.image.c_str());
  std::fflush(stdout);
  const fs::path tmp = card.image.string() + ".tmp";
  // The list is saved before the image is renamed into place, so a list left without its image
  // fails the size check next time.
  auto planted = write_card(tmp);
  if (!planted || !save_list(list, *planted)) return std::nullopt;
  fs::rename(tmp, card.image, ec);
  if (ec) return std::nullopt;
  card.planted = std::move(*planted);
  return card;
}

std::string describe_planted(const std::vector<PlantedFile>& planted) {
  struct Tally {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    // least_mp starts high so the first file of a kind sets it.
    double least_mp = 1e9, most_mp = 0;
  };
  std::map<std::string, Tally> by_ext;
  for (const auto& p : planted) {
    Tally& t = by_ext[p.ext];
    t.count += 1;
    t.bytes += p.size;
    t.least_mp = std::min(t.least_mp, p.megapixels);
    t.most_mp = std::max(t.most_mp, p.megapixels);
  }
  std::string out;
  for (const auto& [ext, t] : by_ext) {
    out +=
        fmt::format("  {:>3} {:<4} {:6.1f} MB", t.count, ext, static_cast<double>(t.bytes) / 1e6);
    // Only kinds with megapixels print a range; clips and documents count 0.
    if (t.most_mp > 0) out += fmt::format(", {:.0f}-{:.0f} MP", t.least_mp, t.most_mp);
    out += '\n';
  }
  return out;
}

}  // namespace tsn::bench
