/*
 * Core pixel-buffer helpers: channel counts per layout, zero-filled allocation with guarded size
 * arithmetic, one sample read at 16 bits, and conversion of any layout and depth to 8-bit RGB. It
 * also maps formats to names, file extensions and leading magic bytes. to_rgb8 gets its target
 * from Image::blank, so that function's overflow checks and OutOfMemory errors apply to
 * conversions as well.
 */
#include "imaging/image.h"

#include <cstring>
#include <new>

namespace tsn {

unsigned channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey:
      return 1;
    case PixelLayout::GreyAlpha:
      return 2;
    case PixelLayout::Rgb:
      return 3;
    case PixelLayout::Rgba:
      return 4;
  }
  // Reached only by a value outside the enum; it answers the same as Rgb.
  return 3;
}

bool has_alpha(PixelLayout layout) {
  return layout == PixelLayout::GreyAlpha || layout == PixelLayout::Rgba;
}

ImageResult<Image> Image::blank(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                SampleDepth depth) {
  Image image;
  image.width = width;
  image.height = height;
  image.layout = layout;
  image.depth = depth;
  std::uint64_t total = 0;
  // Two u32 factors and a factor of at most 8 cannot overflow 64 bits, but a size_t on a
  // smaller machine could, so the limit is checked against both.
  total = std::uint64_t{width} * height;
  // The builtin returns true on overflow. For example, 70000×70000 Rgba U16 is 4.9e9 pixels times
  // 8, or 3.92e10 bytes. That fits in 64 bits but is over a 32-bit size_t's max_size, so it fails
  // as OutOfMemory before any allocation.
  if (__builtin_mul_overflow(total, std::uint64_t{image.channels()} * image.bytes_per_sample(),
                             &total) ||
      total > image.pixels.max_size()) {
    return ImageError{ImageErrorKind::OutOfMemory, "The image is too large to hold in memory."};
  }
  // assign throws on failure; catching the exception turns it into an error value, so callers
  // never see an exception from this function.
  try {
    image.pixels.assign(static_cast<std::size_t>(total), 0);
  } catch (const std::bad_alloc&) {
    return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory for the image."};
  }
  return image;
}

std::uint16_t Image::sample16(std::uint32_t x, std::uint32_t y, unsigned c) const {
  const std::size_t index =
      (std::size_t{y} * width + x) * channels() + c;  // callers stay inside the image
  // Multiplying by 257 maps 0 to 0 and 255 to 65535 exactly. For 16-bit images, index counts
  // samples and is doubled to get the byte offset.
  if (depth == SampleDepth::U8) return static_cast<std::uint16_t>(pixels[index] * 257u);
  std::uint16_t v;
  std::memcpy(&v, pixels.data() + index * 2, 2);
  return v;
}

ImageResult<Image> to_rgb8(const Image& image) {
  auto made = Image::blank(image.width, image.height, PixelLayout::Rgb, SampleDepth::U8);
  if (!made) return made.error();
  Image out = std::move(made).value();
  const unsigned ch = image.channels();
  // A count of 1 or 2 means Grey or GreyAlpha. The grey sample fills all three outputs, and alpha
  // is never read, only stepped over by the ch stride.
  const bool grey = ch <= 2;
  const std::size_t count = std::size_t{image.width} * image.height;
  std::uint8_t* dst = out.pixels.data();
  if (image.depth == SampleDepth::U8) {
    const std::uint8_t* src = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i, src += ch, dst += 3) {
      dst[0] = src[0];
      dst[1] = grey ? src[0] : src[1];
      dst[2] = grey ? src[0] : src[2];
    }
  } else {
    const std::uint8_t* src = image.pixels.data();
    auto narrow = [](const std::uint8_t* p) {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      // Rounds to the nearest value: 65535 gives 255, 128 gives 65407/65535 = 0, and 129 gives
      // 65662/65535 = 1. The largest product, 65535×255, fits easily in unsigned.
      return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    };
    for (std::size_t i = 0; i < count; ++i, src += 2 * ch, dst += 3) {
      dst[0] = narrow(src);
      // For grey, the value already narrowed into dst[0] is copied, so it is not computed again.
      dst[1] = grey ? dst[0] : narrow(src + 2);
      dst[2] = grey ? dst[0] : narrow(src + 4);
    }
  }
  return out;
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::WebP:
      return "WebP";
    case ImageFormat::Tiff:
      return "TIFF";
    case ImageFormat::Bmp:
      return "BMP";
  }
  // Reached only by a value outside the enum.
  return "image";
}

std::optional<ImageFormat> image_format_for_ext(std::string_view ext) {
  if (ext == "png") return ImageFormat::Png;
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "webp") return ImageFormat::WebP;
  if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
  if (ext == "bmp") return ImageFormat::Bmp;
  return std::nullopt;
}

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> head) {
  // The size test comes before memcmp, so input that is too short fails the match instead of being
  // read past its end.
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() &&
           std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  // Tests run in order and the first match wins. The deepest byte read is the WebP tag at offsets
  // 8 to 11.
  if (starts("\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts("\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return ImageFormat::Gif;
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return ImageFormat::WebP;
  // The TIFF marks contain a NUL, so they need sv literals. A plain C string would stop at the NUL
  // and compare too few bytes.
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return ImageFormat::Tiff;
  if (starts("BM"sv)) return ImageFormat::Bmp;
  return std::nullopt;
}

}  // namespace tsn
