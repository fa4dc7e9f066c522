// Baseline JPEG files for previews and enhanced copies.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace tsn {

struct JpegEncodeOptions {
  // 1 to 100; the standard's example tables are scaled as usual (50 keeps them as printed).
  int quality = 75;
  // Cb and Cr at full resolution instead of halved both ways.
  bool full_chroma = false;
};

// The largest side libjpeg writes.
inline constexpr std::uint32_t kMaxJpegSide = 65500;

// A complete JPEG file: start of image, a JFIF header (aspect 1:1, no density unit), the
// standard Huffman tables, one baseline frame and scan, end of image; never EXIF or ICC data.
// Images other than 8-bit RGB are converted first (alpha dropped, grey expanded, 16 bits
// reduced). Fails on a side of 0 or above kMaxJpegSide.
ImageResult<std::vector<std::uint8_t>> encode_jpeg(const Image& image,
                                                   const JpegEncodeOptions& options = {});

// The same file handed to the sink piece by piece as it is made, never held whole.
ImageResult<void> encode_jpeg_to(const Image& image, const JpegEncodeOptions& options,
                                 const ByteSink& sink);

}  // namespace tsn
