// BMP, read here: 1 to 32 bits a pixel, colour masks, RLE4 and RLE8, top-down rows and the
// old core header. Every offset and length comes from the file, so each is checked against
// the bytes actually present before it is used.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/decoders_internal.h"

namespace tsn::imaging_internal {
namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

struct Mask {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint32_t max = 0;  // the largest value the mask holds, after the shift

  static Mask of(std::uint32_t m) {
    Mask out;
    out.mask = m;
    if (m == 0) return out;
    out.shift = static_cast<unsigned>(std::countr_zero(m));
    out.max = m >> out.shift;
    return out;
  }
  std::uint8_t scale(std::uint32_t pixel) const {
    if (max == 0) return 0;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Header {
  std::uint32_t data_offset = 0;
  std::uint32_t dib_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows stored top-down
  unsigned bpp = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  bool core = false;
  std::array<Mask, 4> masks{};  // red, green, blue, alpha
};

ImageResult<Header> read_header(std::span<const std::uint8_t> b) {
  if (b.size() < kFileHeader + 12 || b[0] != 'B' || b[1] != 'M') return invalid("Not a BMP file.");
  Header h;
  h.data_offset = le32(b, 10);
  h.dib_size = le32(b, 14);
  if (h.dib_size < 12 || h.dib_size > b.size() - kFileHeader) {
    return invalid("The BMP header is damaged.");
  }
  if (h.dib_size == 12) {
    h.core = true;
    h.width = le16(b, 18);
    h.height = le16(b, 20);
    h.bpp = le16(b, 24);
  } else if (h.dib_size >= 40) {
    h.width = static_cast<std::int32_t>(le32(b, 18));
    h.height = static_cast<std::int32_t>(le32(b, 22));
    h.bpp = le16(b, 28);
    h.compression = le32(b, 30);
    h.colours_used = le32(b, 46);
  } else {
    return ImageError{ImageErrorKind::Unsupported, "This kind of BMP header is not supported."};
  }
  if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) {
    return invalid("The BMP picture size is damaged.");
  }
  switch (h.bpp) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return invalid("The BMP pixel depth is damaged.");
  }
  const bool rle = h.compression == kRle8 || h.compression == kRle4;
  if ((h.compression == kRle8 && h.bpp != 8) || (h.compression == kRle4 && h.bpp != 4) ||
      (rle && h.height < 0)) {
    return invalid("The BMP compression does not match its depth.");
  }
  if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
    if (h.bpp != 16 && h.bpp != 32) return invalid("The BMP colour masks do not fit its depth.");
    // Masks sit in the header from version 2 on, else right after the 40-byte header.
    const std::size_t at = kFileHeader + 40;
    const unsigned n = h.compression == kAlphaBitfields || h.dib_size >= 56 ? 4 : 3;
    if (b.size() < at + 4 * n) return invalid("The BMP colour masks are cut short.");
    for (unsigned i = 0; i < n; ++i) h.masks[i] = Mask::of(le32(b, at + 4 * i));
  } else if (h.compression == kRgb) {
    if (h.bpp == 16) {
      h.masks = {Mask::of(0x7c00), Mask::of(0x03e0), Mask::of(0x001f), Mask{}};
    } else if (h.bpp == 32) {
      h.masks = {Mask::of(0x00ff0000), Mask::of(0x0000ff00), Mask::of(0x000000ff), Mask{}};
    }
  } else if (!rle) {
    return ImageError{ImageErrorKind::Unsupported, "This BMP compression is not supported."};
  }
  return h;
}

// Index pixels read from RLE data; unpainted pixels keep index 0, as the format intends.
bool expand_rle(std::span<const std::uint8_t> data, const Header& h, std::uint32_t width,
                std::uint32_t height, std::vector<std::uint8_t>& indices) {
  const bool four = h.compression == kRle4;
  std::size_t pos = 0;
  std::uint64_t x = 0, y = 0;  // y counts rows from the bottom
  auto put = [&](std::uint8_t v) {
    if (x < width && y < height) indices[(height - 1 - y) * std::size_t{width} + x] = v;
    ++x;
  };
  while (true) {
    if (pos + 2 > data.size()) return false;  // cut short before the end-of-bitmap code
    const std::uint8_t count = data[pos], value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return true;
    } else if (value == 2) {  // move right and up
      if (pos + 2 > data.size()) return false;
      x += data[pos];
      y += data[pos + 1];
      pos += 2;
    } else {  // a literal run, padded to an even number of bytes
      const std::size_t bytes = four ? (value + 1u) / 2 : value;
      if (pos + bytes > data.size()) return false;
      for (unsigned i = 0; i < value; ++i) {
        const std::uint8_t byte = data[pos + (four ? i / 2 : i)];
        put(four ? (i % 2 ? byte & 15 : byte >> 4) : byte);
      }
      pos += bytes + (bytes & 1);
    }
    if (y >= height) return true;  // everything past the top is outside the picture
  }
}

}  // namespace

ImageResult<DecodeOutput> decode_bmp(const DecodeRequest& request) {
  const auto b = request.bytes;
  auto parsed = read_header(b);
  if (!parsed) return parsed.error();
  const Header& h = parsed.value();
  if (h.width > UINT32_MAX || (h.height < 0 ? -h.height : h.height) > UINT32_MAX) {
    return invalid("The BMP picture size is damaged.");
  }
  const auto width = static_cast<std::uint32_t>(h.width);
  const auto height = static_cast<std::uint32_t>(h.height < 0 ? -h.height : h.height);
  const bool top_down = h.height < 0;
  DecodeOutput out;
  out.info = ImageInfo{width, height};
  if (request.header_only) return out;

  // The palette follows the header and any separate colour masks.
  std::array<std::array<std::uint8_t, 3>, 256> palette{};
  if (h.bpp <= 8) {
    std::size_t at = kFileHeader + h.dib_size;
    const unsigned entry = h.core ? 3 : 4;
    const std::uint32_t max_colours = 1u << h.bpp;
    std::uint32_t n = h.colours_used == 0 ? max_colours : h.colours_used;
    if (n > max_colours) n = max_colours;
    if (at > b.size() || (b.size() - at) / entry < n)
      return invalid("The BMP palette is cut short.");
    for (std::uint32_t i = 0; i < n; ++i) {
      palette[i] = {b[at + entry * i + 2], b[at + entry * i + 1], b[at + entry * i]};
    }
  }

  const bool alpha = h.masks[3].mask != 0;
  const PixelLayout layout = alpha ? PixelLayout::Rgba : PixelLayout::Rgb;
  // Rows are padded to whole 32-bit words.
  const std::uint64_t stride = (std::uint64_t{width} * h.bpp + 31) / 32 * 4;
  const bool rle = h.compression == kRle8 || h.compression == kRle4;
  // Plain rows are stored whole, so the file holds every one of them; run-length codes can
  // skip any part of a picture and set no floor.
  std::uint64_t fewest = 0;
  if (!rle && __builtin_mul_overflow(stride, std::uint64_t{height}, &fewest)) fewest = UINT64_MAX;
  auto fits =
      check_declared(request, width, height, layout, SampleDepth::U8,
                     fewest > UINT64_MAX - h.data_offset ? UINT64_MAX : fewest + h.data_offset);
  if (!fits) return fits.error();
  if (h.data_offset >= b.size()) return invalid("The BMP pixel data is missing.");
  const auto data = b.subspan(h.data_offset);
  std::uint64_t needed = 0;
  // A lenient decode shows the rows the file still holds; they are the bottom ones unless
  // the rows are stored top-down.
  std::uint32_t rows = height;
  if (!rle &&
      (__builtin_mul_overflow(stride, std::uint64_t{height}, &needed) || needed > data.size())) {
    if (request.options.strict || data.size() < stride) {
      return invalid("The BMP pixel data is cut short.");
    }
    rows = static_cast<std::uint32_t>(data.size() / stride);
  }

  // Run-length data is first expanded into a byte of palette index a pixel.
  reserve(request, image_bytes(width, height, layout, SampleDepth::U8) +
                       (rle ? std::uint64_t{width} * height : 0));
  auto blank = Image::blank(width, height, layout, SampleDepth::U8);
  if (!blank) return blank.error();
  out.image = std::move(blank).value();
  const unsigned ch = channel_count(layout);
  auto pixel_row = [&](std::uint32_t y) {
    return out.image.pixels.data() + std::size_t{y} * out.image.row_bytes();
  };

  if (rle) {
    std::vector<std::uint8_t> indices(std::size_t{width} * height, 0);
    if (!expand_rle(data, h, width, height, indices) && request.options.strict) {
      return invalid("The BMP data is cut short.");
    }
    for (std::size_t i = 0; i < indices.size(); ++i) {
      std::memcpy(out.image.pixels.data() + 3 * i, palette[indices[i]].data(), 3);
    }
    return out;
  }

  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint8_t* src = data.data() + row * stride;
    std::uint8_t* dst = pixel_row(top_down ? row : height - 1 - row);
    for (std::uint32_t x = 0; x < width; ++x, dst += ch) {
      if (h.bpp <= 8) {
        const std::uint64_t bit = std::uint64_t{x} * h.bpp;
        const unsigned shift = 8 - h.bpp - static_cast<unsigned>(bit % 8);
        const unsigned index = (src[bit / 8] >> shift) & ((1u << h.bpp) - 1);
        std::memcpy(dst, palette[index].data(), 3);
      } else if (h.bpp == 24) {
        dst[0] = src[3 * x + 2];
        dst[1] = src[3 * x + 1];
        dst[2] = src[3 * x];
      } else {
        const std::uint32_t v =
            h.bpp == 16 ? le16(std::span(src, stride), 2 * x) : le32(std::span(src, stride), 4 * x);
        dst[0] = h.masks[0].scale(v);
        dst[1] = h.masks[1].scale(v);
        dst[2] = h.masks[2].scale(v);
        if (alpha) dst[3] = h.masks[3].scale(v);
      }
    }
  }
  return out;
}

}  // namespace tsn::imaging_internal
