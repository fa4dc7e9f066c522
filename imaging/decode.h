// Decoding images held in memory. Every decoder reads the declared size first and refuses an
// image over the caller's caps before it allocates any pixel buffer, and no decoder failure
// escapes its adapter as anything but an ImageError. Every decode also waits for its share of
// a decode budget before that buffer exists: the picture and what its library works in. Once
// the decode returns, the picture's own bytes stay counted for as long as its DecodedImage (or
// the share moved out of it) lives, so a caller that scales or encodes a large picture does
// so inside the budget.
#pragma once

#include <cstdint>
#include <span>

#include "imaging/decode_budget.h"
#include "imaging/image.h"

namespace tsn {

// 2^27 pixels: a 16384 x 8192 picture, above every camera made so far.
inline constexpr std::uint64_t kDefaultMaxPixels = std::uint64_t{1} << 27;
// The decoded buffer may take at most 512 MiB.
inline constexpr std::uint64_t kDefaultMaxImageBytes = std::uint64_t{512} << 20;

struct DecodeLimits {
  std::uint64_t max_pixels = kDefaultMaxPixels;
  std::uint64_t max_bytes = kDefaultMaxImageBytes;
};

struct DecodeOptions {
  DecodeLimits limits;
  // A file that only decodes with the decoder's complaints is refused: a JPEG warning such as
  // corrupt entropy data, a PNG without its end chunk, a GIF or an animated WebP whose later
  // frames are broken. Verification wants this; previews and enhancement take what decodes.
  bool strict = false;
  // A JPEG over the limits is decoded through its DCT scaling, each side 1/8 to 7/8 of its
  // size, instead of being refused: every block of its entropy-coded data is still decoded,
  // so a strict decode proves it as a full one would. The picture is the smallest scale whose
  // longer side reaches this many pixels, or failing that the largest that fits the limits.
  // 0 refuses such a JPEG, as every other format over the limits is refused.
  std::uint32_t oversize_jpeg_side = 0;
  // Any JPEG, not only one over the limits, is decoded through its DCT scaling to the smallest
  // scale whose longer side reaches this many pixels (1 takes an eighth of each side). Only
  // the inverse DCT and the colour conversion shrink: the entropy-coded data is decoded whole
  // and every complaint about it is met, so a strict decode answers as a full one would.
  // 0 decodes the picture at its own size.
  std::uint32_t scaled_jpeg_side = 0;
  // The budget the decode waits on; none names DecodeBudget::shared().
  DecodeBudget* budget = nullptr;
};

struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A decoded picture and the size its header declares, which differ only for a JPEG that was
// shrunk to fit the limits.
struct DecodedImage {
  Image image;
  ImageInfo declared;
  // The picture's share of the budget. A caller that keeps the picture past the DecodedImage
  // moves this beside it; a thread holding a share must let it go before it decodes again.
  DecodeBudget::Reservation share;
};

// Decodes the whole image, or for GIF and animated WebP its first frame. JPEG gives 8-bit
// grey or RGB (CMYK and YCCK converted); PNG keeps its depth and alpha; GIF, WebP, TIFF and
// BMP give 8-bit grey, RGB or RGBA. A lenient decode of a file cut short or damaged part way
// gives what decoded before the damage (for JPEG, the rest in flat grey), where the format's
// library can tell how far that is.
// decode_from_memory gives the picture back alone, its share returned: for small pictures.
ImageResult<Image> decode_from_memory(std::span<const std::uint8_t> bytes, ImageFormat format,
                                      const DecodeOptions& options = {});
ImageResult<DecodedImage> decode_declared(std::span<const std::uint8_t> bytes, ImageFormat format,
                                          const DecodeOptions& options = {});

// The declared width and height only; no pixel is decoded, and the header is read within a
// small share of the shared budget. An image whose header is readable but over the limits
// still answers its size.
ImageResult<ImageInfo> probe_image(std::span<const std::uint8_t> bytes, ImageFormat format);

// TooLarge when the declared size breaks the limits for the given layout; used by every
// decoder before its library allocates anything for the picture. Over the limits, a decoder
// answers Invalid instead when the file's bytes could never hold the declared picture: a
// header claiming more than its file can hold is damage, not a large photo.
ImageResult<ImageInfo> check_limits(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                    SampleDepth depth, const DecodeLimits& limits);

}  // namespace tsn
