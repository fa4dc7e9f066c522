// Pixels in memory, the image layer's small result type, and the image formats it knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace tsn {

// Why an image operation gave no result. Callers decide what each kind means to them:
// verification, for one, must never call an image damaged only because it is too large.
enum class ImageErrorKind : std::uint8_t {
  Invalid,      // the bytes are not a whole, readable image of the format
  TooLarge,     // the declared size is over the caller's cap; nothing big was allocated
  OutOfMemory,  // an allocation within the cap failed
  Unsupported,  // a well-formed variant this layer does not decode or encode
};

struct ImageError {
  ImageErrorKind kind = ImageErrorKind::Invalid;
  std::string text;  // a short English reason; decoders' own messages are never kept

  friend bool operator==(const ImageError&, const ImageError&) = default;
};

// A value or an ImageError.
template <class T>
using ImageResult = Expected<T, ImageError>;

enum class PixelLayout : std::uint8_t { Grey, GreyAlpha, Rgb, Rgba };
enum class SampleDepth : std::uint8_t { U8, U16 };

unsigned channel_count(PixelLayout layout);
bool has_alpha(PixelLayout layout);

// A decoded picture: rows from top to bottom without padding, channels interleaved.
// 16-bit samples are stored in the machine's own byte order, two bytes each.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
  SampleDepth depth = SampleDepth::U8;
  std::vector<std::uint8_t> pixels;

  unsigned channels() const { return channel_count(layout); }
  unsigned bytes_per_sample() const { return depth == SampleDepth::U16 ? 2 : 1; }
  std::size_t row_bytes() const { return std::size_t{width} * channels() * bytes_per_sample(); }
  bool is_rgb8() const { return layout == PixelLayout::Rgb && depth == SampleDepth::U8; }

  // A zero-filled image, or OutOfMemory when the buffer cannot be had. Sizes are the
  // caller's to bound; this only guards the arithmetic.
  static ImageResult<Image> blank(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                  SampleDepth depth);

  // Sample c of the pixel at (x, y), widened to 16 bits when the image has 8.
  std::uint16_t sample16(std::uint32_t x, std::uint32_t y, unsigned c) const;
};

// 8-bit RGB: alpha dropped as stored (never blended against a background), grey copied into
// all three channels, 16-bit samples scaled to the nearest 8-bit value.
ImageResult<Image> to_rgb8(const Image& image);

// Takes encoded bytes as an encoder makes them; false stops the encoder, which then fails
// with ImageErrorKind::Invalid and the text "write failed" (the sink knows why).
using ByteSink = std::function<bool(std::span<const std::uint8_t>)>;

// The formats whose decoder this layer carries.
enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP, Tiff, Bmp };

std::string_view format_name(ImageFormat format);

// The decodable format named by a lower-case extension without its dot; exact matches only.
std::optional<ImageFormat> image_format_for_ext(std::string_view ext);

// The format the first bytes announce (at most 16 are looked at), whatever the file's name.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> head);

}  // namespace tsn
