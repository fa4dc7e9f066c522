/*
 * Runs the two fuzz targets on one input and throws every result away, since only running the code
 * matters. decode_one sniffs the format, probes it, then decodes it under small caps twice, first
 * strictly and then leniently; only a lenient decode goes on to be resized and JPEG-encoded.
 * exif_one gives the same bytes to read_exif as a whole file and to parse_exif_block as a bare
 * block. read_all_facts then formats every field it finds.
 */
#include "imaging/fuzz/entries.h"

#include <span>

#include "imaging/decode.h"
#include "imaging/exif.h"
#include "imaging/image.h"
#include "imaging/jpeg_encode.h"
#include "imaging/scale.h"

namespace tsn::fuzz {
namespace {

// Small caps keep each run quick; the caps' own logic is the same at any size.
constexpr std::uint64_t kFuzzMaxPixels = 4u << 20;

void read_all_facts(const ExifData& exif) {
  for (const ExifField& f : exif.fields()) {
    (void)exif.display_text(f.ifd, f.tag);
    (void)exif.first_unsigned(f.ifd, f.tag);
  }
}

}  // namespace

void decode_one(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto format = sniff_image_format(bytes);
  if (!format) return;
  (void)probe_image(bytes, *format);
  DecodeOptions options;
  options.limits.max_pixels = kFuzzMaxPixels;
  // Eight bytes per pixel is the largest layout the image type has: Rgba at U16, four channels of
  // two bytes each.
  options.limits.max_bytes = kFuzzMaxPixels * 8;
  for (bool strict : {true, false}) {
    options.strict = strict;
    auto image = decode_from_memory(bytes, *format, options);
    // Only the lenient decode is scaled, so each input is resized and encoded at most once.
    if (!image || strict) continue;
    const Image& img = image.value();
    // Widths over 48 shrink to 48 and smaller ones double, so both shrinking and enlarging run:
    // 100 gives 48 and 10 gives 20. A zero width stays zero, and a failed resize skips the encode.
    const std::uint32_t w = img.width > 48 ? 48 : img.width * 2;
    const std::uint32_t h = img.height > 48 ? 48 : img.height * 2;
    auto small = resize_area(img, w, h);
    if (small) (void)encode_jpeg(small.value());
  }
}

void exif_one(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto exif = read_exif(bytes)) read_all_facts(exif.value());
  if (auto exif = parse_exif_block(bytes)) read_all_facts(exif.value());
}

}  // namespace tsn::fuzz
