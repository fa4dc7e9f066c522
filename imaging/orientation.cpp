#include "imaging/orientation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "imaging/exif.h"

namespace tsn {
namespace {

// Where the first pixel of an upright row comes from, and the step to the next one, both in
// bytes of the stored image.
struct RowWalk {
  std::ptrdiff_t start;
  std::ptrdiff_t step;
};

RowWalk walk_for(std::uint8_t orientation, const Image& s, std::uint32_t y) {
  const auto px = static_cast<std::ptrdiff_t>(s.channels() * s.bytes_per_sample());
  const auto row = static_cast<std::ptrdiff_t>(s.row_bytes());
  const std::ptrdiff_t last_x = static_cast<std::ptrdiff_t>(s.width) - 1;
  const std::ptrdiff_t last_y = static_cast<std::ptrdiff_t>(s.height) - 1;
  const std::ptrdiff_t yy = y;
  switch (orientation) {
    case 2:  // mirrored left to right
      return {yy * row + last_x * px, -px};
    case 3:  // turned half round
      return {(last_y - yy) * row + last_x * px, -px};
    case 4:  // mirrored top to bottom
      return {(last_y - yy) * row, px};
    case 5:  // mirrored across the diagonal from the top left
      return {yy * px, row};
    case 6:  // turned a quarter anticlockwise when stored
      return {last_y * row + yy * px, -row};
    case 7:  // mirrored across the diagonal from the top right
      return {last_y * row + (last_x - yy) * px, -row};
    case 8:  // turned a quarter clockwise when stored
      return {(last_x - yy) * px, row};
    default:
      return {yy * row, px};
  }
}

// One pixel size at a time, so that each copy is a move of a known width.
template <std::size_t kPixel>
void copy_across(const Image& s, Image& out, std::uint8_t orientation) {
  const std::uint8_t* src = s.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const RowWalk w = walk_for(orientation, s, y);
    std::ptrdiff_t at = w.start;
    for (std::uint32_t x = 0; x < out.width; ++x, at += w.step, dst += kPixel) {
      std::memcpy(dst, src + at, kPixel);
    }
  }
}

// A quarter turn reads a stored column for each upright row. Rows are made a band at a time,
// the band's pixels of one column together, so that the reads of each step fall in one stored
// row and the band's rows stay in the cache while they fill.
constexpr std::uint32_t kBandRows = 32;

template <std::size_t kPixel>
void copy_down(const Image& s, Image& out, std::uint8_t orientation) {
  const std::uint8_t* src = s.pixels.data();
  const std::size_t out_row = out.row_bytes();
  std::ptrdiff_t at[kBandRows];
  for (std::uint32_t y0 = 0; y0 < out.height; y0 += kBandRows) {
    const std::uint32_t rows = std::min(kBandRows, out.height - y0);
    std::ptrdiff_t step = 0;
    for (std::uint32_t k = 0; k < rows; ++k) {
      const RowWalk w = walk_for(orientation, s, y0 + k);
      at[k] = w.start;
      step = w.step;
    }
    std::uint8_t* band = out.pixels.data() + std::size_t{y0} * out_row;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint8_t* dst = band + std::size_t{x} * kPixel;
      for (std::uint32_t k = 0; k < rows; ++k, dst += out_row) {
        std::memcpy(dst, src + at[k], kPixel);
        at[k] += step;
      }
    }
  }
}

template <std::size_t kPixel>
void copy_turned(const Image& s, Image& out, std::uint8_t orientation) {
  if (orientation >= 5) {
    copy_down<kPixel>(s, out, orientation);
  } else {
    copy_across<kPixel>(s, out, orientation);
  }
}

}  // namespace

std::uint8_t pending_orientation(std::span<const std::uint8_t> file, ImageFormat) {
  auto exif = read_exif(file);
  if (!exif) return 1;
  const auto value = exif.value().first_unsigned(ExifIfd::Primary, exif_tag::kOrientation);
  if (!value || *value < 1 || *value > 8) return 1;
  return static_cast<std::uint8_t>(*value);
}

ImageResult<Image> apply_orientation(const Image& image, std::uint8_t orientation) {
  if (image.pixels.size() != image.row_bytes() * image.height) {
    return ImageError{ImageErrorKind::Invalid, "The image has no pixels."};
  }
  if (orientation < 1 || orientation > 8) orientation = 1;
  const bool swaps = orientation >= 5;
  auto made = Image::blank(swaps ? image.height : image.width, swaps ? image.width : image.height,
                           image.layout, image.depth);
  if (!made) return made.error();
  Image out = std::move(made).value();
  if (image.width == 0 || image.height == 0) return out;
  switch (image.channels() * image.bytes_per_sample()) {
    case 1:
      copy_turned<1>(image, out, orientation);
      break;
    case 2:
      copy_turned<2>(image, out, orientation);
      break;
    case 3:
      copy_turned<3>(image, out, orientation);
      break;
    case 4:
      copy_turned<4>(image, out, orientation);
      break;
    case 6:
      copy_turned<6>(image, out, orientation);
      break;
    default:
      copy_turned<8>(image, out, orientation);
      break;
  }
  return out;
}

}  // namespace tsn
