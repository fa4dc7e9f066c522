#include "enhance/crop.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tsn {
namespace {

// A photo cut short ends in rows the decoder filled with one colour; fewer than this many such
// rows could just as well be a dark or overexposed edge of the picture itself.
constexpr std::uint32_t kMinBandRows = 17;
// How far a channel of the 8-bit reading may stray from the band's colour: the decoder's fill
// is flat, but its colour conversion can wobble by a step or two.
constexpr int kBandTolerance = 3;

// Reads one row at a time through the library's own 8-bit RGB conversion, so the band is
// judged exactly as a whole converted copy would judge it, without the copy: the walk up from
// the bottom usually stops after a row or two.
class RowReader {
 public:
  explicit RowReader(const Image& image) : image_(image) {
    row_.width = image.width;
    row_.height = 1;
    row_.layout = image.layout;
    row_.depth = image.depth;
  }

  // The row's red, green and blue bytes, or none when memory runs out.
  const std::uint8_t* rgb(std::uint32_t y) {
    const std::size_t bytes = image_.row_bytes();
    try {
      row_.pixels.assign(image_.pixels.begin() + static_cast<std::ptrdiff_t>(y * bytes),
                         image_.pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * bytes));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    auto converted = to_rgb8(row_);
    if (!converted) return nullptr;
    rgb_ = std::move(converted).value();
    return rgb_.pixels.data();
  }

 private:
  const Image& image_;
  Image row_;
  Image rgb_;
};

bool uniform(const std::uint8_t* rgb, std::uint32_t width, const std::uint8_t* reference) {
  for (std::size_t i = 0; i < std::size_t{width} * 3; ++i) {
    if (std::abs(int{rgb[i]} - int{reference[i % 3]}) > kBandTolerance) return false;
  }
  return true;
}

}  // namespace

std::optional<Image> crop_image(const Image& image) {
  if (image.width == 0 || image.height < 2) return std::nullopt;
  if (image.pixels.size() != image.row_bytes() * image.height) return std::nullopt;

  RowReader reader(image);
  const std::uint8_t* bottom = reader.rgb(image.height - 1);
  if (bottom == nullptr) return std::nullopt;
  std::uint8_t reference[3];
  std::memcpy(reference, bottom + (std::size_t{image.width} - 1) * 3, 3);

  // Rows above `surviving` are the uniform band; the bottom row is tested like the rest.
  std::uint32_t surviving = image.height;
  for (const std::uint8_t* row = bottom; uniform(row, image.width, reference);) {
    if (--surviving == 0) break;
    row = reader.rgb(surviving - 1);
    if (row == nullptr) return std::nullopt;
  }
  if (image.height - surviving < kMinBandRows) return std::nullopt;
  // Keeping whole rows of 16 drops the last partly decoded row of blocks with the band.
  const std::uint32_t kept = surviving & ~std::uint32_t{15};
  if (kept == 0) return std::nullopt;

  Image out;
  out.width = image.width;
  out.height = kept;
  out.layout = image.layout;
  out.depth = image.depth;
  try {
    out.pixels.assign(image.pixels.begin(),
                      image.pixels.begin() + static_cast<std::ptrdiff_t>(image.row_bytes() * kept));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tsn
