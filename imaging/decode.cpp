/*
 * Routes in-memory decoding to the per-format adapters and keeps each decode inside a
 * DecodeBudget. decode_declared first holds a header-sized share and passes its address in the
 * request, so an adapter's reserve() can trade it for the picture's full share once check_declared
 * has accepted the declared size. After the library returns, the share is shrunk to the pixel
 * buffer and travels with the DecodedImage. decode_from_memory lets that share go on return, and
 * probe_image lifts the caps and asks for the header only. image_bytes and check_limits compute
 * and enforce the caps that every adapter checks.
 */
#include "imaging/decode.h"

#include <new>

#include "imaging/decoders_internal.h"

namespace tsn {

using imaging_internal::DecodeOutput;
using imaging_internal::DecodeRequest;

namespace {

// A null budget falls back to the shared one.
DecodeBudget& budget_of(const DecodeOptions& options) {
  return options.budget != nullptr ? *options.budget : DecodeBudget::shared();
}

ImageResult<DecodeOutput> dispatch(const DecodeRequest& request, ImageFormat format) {
  // The adapters catch their libraries' failures themselves; this is the last net for an
  // allocation that fails inside our own code between them.
  try {
    // There is no default case: a value outside the listed formats falls through to the
    // Unsupported error below.
    switch (format) {
      case ImageFormat::Jpeg:
        return imaging_internal::decode_jpeg(request);
      case ImageFormat::Png:
        return imaging_internal::decode_png(request);
      case ImageFormat::Gif:
        return imaging_internal::decode_gif(request);
      case ImageFormat::WebP:
        return imaging_internal::decode_webp(request);
      case ImageFormat::Tiff:
        return imaging_internal::decode_tiff(request);
      case ImageFormat::Bmp:
        return imaging_internal::decode_bmp(request);
    }
  } catch (const std::bad_alloc&) {
    return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory for the image."};
  }
  return ImageError{ImageErrorKind::Unsupported, "Unknown image format."};
}

}  // namespace

namespace imaging_internal {

std::uint64_t image_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                          SampleDepth depth) {
  // For 8-bit RGB, sample is 3, so 1000 x 1000 gives 3,000,000 bytes; U16 doubles this. The width
  // x height product in 64 bits cannot overflow, but multiplying by sample can, and then the
  // result saturates to UINT64_MAX so it breaks any smaller max_bytes.
  const std::uint64_t sample = channel_count(layout) * (depth == SampleDepth::U16 ? 2u : 1u);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{width} * height, sample, &bytes)) return UINT64_MAX;
  return bytes;
}

void reserve(const DecodeRequest& request, std::uint64_t bytes) {
  // Without a held share, as in probe_image, nothing is reserved.
  if (request.held == nullptr) return;
  *request.held = {};  // never wait while holding a share
  *request.held = budget_of(request.options).acquire(bytes);
}

ImageResult<ImageInfo> check_declared(const DecodeRequest& request, std::uint32_t width,
                                      std::uint32_t height, PixelLayout layout, SampleDepth depth,
                                      std::uint64_t fewest_bytes) {
  auto fits = check_limits(width, height, layout, depth, request.options.limits);
  // A fit, or a failure of another kind such as Invalid for zero pixels, is returned as is; only
  // TooLarge is looked at further.
  if (fits || fits.error().kind != ImageErrorKind::TooLarge) return fits;
  // For example, a BMP whose rows times height plus data offset exceed the file's size gets
  // Invalid, not TooLarge.
  if (fewest_bytes > request.bytes.size()) {
    return invalid("The picture's declared size is more than its file can hold.");
  }
  return fits;
}

}  // namespace imaging_internal

ImageResult<ImageInfo> check_limits(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                    SampleDepth depth, const DecodeLimits& limits) {
  // This zero check comes first, so even probe_image's unlimited caps refuse an image with no
  // pixels.
  if (width == 0 || height == 0) return imaging_internal::invalid("The image has no pixels.");
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t bytes = imaging_internal::image_bytes(width, height, layout, depth);
  if (pixels > limits.max_pixels || bytes > limits.max_bytes) {
    return ImageError{ImageErrorKind::TooLarge, "The image is too large to decode."};
  }
  return ImageInfo{width, height};
}

ImageResult<DecodedImage> decode_declared(std::span<const std::uint8_t> bytes, ImageFormat format,
                                          const DecodeOptions& options) {
  // The header is read inside the budget too; reserve() trades this share for the picture's.
  DecodeBudget::Reservation held = budget_of(options).acquire(imaging_internal::kHeaderBytes);
  // false asks for a full decode; &held lets reserve() replace the header share.
  auto out = dispatch(DecodeRequest{bytes, options, false, &held}, format);
  if (!out) return out.error();
  DecodeOutput& got = out.value();
  // The library's working memory is gone; what stays is the picture itself.
  held.shrink_to(got.image.pixels.size());
  // Moving held into the result keeps the pixel bytes counted for as long as the DecodedImage
  // lives.
  return DecodedImage{std::move(got.image), got.info, std::move(held)};
}

ImageResult<Image> decode_from_memory(std::span<const std::uint8_t> bytes, ImageFormat format,
                                      const DecodeOptions& options) {
  auto out = decode_declared(bytes, format, options);
  if (!out) return out.error();
  // The DecodedImage, and its share with it, is destroyed on return; only the Image survives.
  return std::move(std::move(out).value().image);
}

ImageResult<ImageInfo> probe_image(std::span<const std::uint8_t> bytes, ImageFormat format) {
  // Probing must answer the declared size of an image of any size.
  DecodeOptions options;
  // With both caps at UINT64_MAX, check_limits never answers TooLarge.
  options.limits.max_pixels = UINT64_MAX;
  options.limits.max_bytes = UINT64_MAX;
  // held lives until return and covers the header read; the request carries no held pointer, so
  // reserve() takes nothing more.
  DecodeBudget::Reservation held = DecodeBudget::shared().acquire(imaging_internal::kHeaderBytes);
  auto out = dispatch(DecodeRequest{bytes, options, true, nullptr}, format);
  if (!out) return out.error();
  return out.value().info;
}

}  // namespace tsn
