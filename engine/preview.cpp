#include "engine/preview.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "engine/internal/carve.h"
#include "engine/verify.h"
#include "imaging/decode.h"
#include "imaging/jpeg_encode.h"
#include "imaging/scale.h"

namespace tsn {
namespace {

struct ExifFacts {
  std::optional<std::string> taken;
  std::optional<std::string> camera;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

ExifFacts read_facts(std::span<const std::uint8_t> bytes) {
  ExifFacts facts;
  auto exif = read_exif(bytes);
  if (!exif) return facts;
  const ExifData& data = exif.value();
  facts.taken = exif_field_text(data, ExifIfd::Exif, exif_tag::kDateTimeOriginal);
  if (!facts.taken) facts.taken = exif_field_text(data, ExifIfd::Primary, exif_tag::kDateTime);
  facts.camera = camera_text(exif_field_text(data, ExifIfd::Primary, exif_tag::kMake),
                             exif_field_text(data, ExifIfd::Primary, exif_tag::kModel));
  auto w = data.first_unsigned(ExifIfd::Exif, exif_tag::kPixelXDimension);
  auto h = data.first_unsigned(ExifIfd::Exif, exif_tag::kPixelYDimension);
  if (w && h) {
    facts.width = w;
    facts.height = h;
  }
  return facts;
}

constexpr std::uint8_t kSofBaseline = 0xC0;
constexpr std::uint8_t kSofProgressive = 0xC2;
constexpr std::uint8_t kStartOfScan = 0xDA;

bool is_frame_marker(std::uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Whether the JPEG's frame is one the decoder reads: baseline, extended or progressive. A
// camera RAW file holds its sensor data as a lossless JPEG, usually its longest, which the
// decoder cannot read.
bool decodable_frame(std::span<const std::uint8_t> jpeg) {
  std::size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (jpeg[i] != 0xFF) return false;
    const std::uint8_t m = jpeg[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (is_frame_marker(m)) return m >= kSofBaseline && m <= kSofProgressive;
    if (m == kStartOfScan) return false;
    i += 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  return false;
}

// The longest complete JPEG inside the bytes that the decoder can read; JPEGs nested in a
// found one are skipped over, whether it can be read or not.
std::optional<std::pair<std::uint64_t, std::uint64_t>> largest_embedded_jpeg(
    std::span<const std::uint8_t> bytes) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> best;
  if (bytes.size() < 4) return best;
  SliceSource source(bytes);
  const std::uint64_t n = bytes.size();
  std::uint64_t p = 0;
  while (p + 4 <= n) {
    const void* hit = std::memchr(bytes.data() + p, 0xFF, n - 3 - p);
    if (!hit) break;
    p = static_cast<const std::uint8_t*>(hit) - bytes.data();
    if (bytes[p + 1] != 0xD8 || bytes[p + 2] != 0xFF) {
      ++p;
      continue;
    }
    WindowReader window(source);
    auto end = jpeg_end(window, p, n);
    if (end && end.value() && *end.value() > 0) {
      const std::uint64_t len = *end.value();
      const bool longer = !best || len > best->second;
      if (longer && decodable_frame(bytes.subspan(p, len))) best = std::make_pair(p, len);
      p += len;
    } else {
      ++p;
    }
  }
  return best;
}

std::optional<Bytes> preview_jpeg(const Image& image, std::uint32_t max_px) {
  if (image.width == 0 || image.height == 0 || max_px == 0) return std::nullopt;
  const double r = std::min(double(max_px) / image.width, double(max_px) / image.height);
  const auto side = [&](std::uint32_t v) {
    const long long scaled = std::llround(v * r);
    return static_cast<std::uint32_t>(std::clamp<long long>(scaled, 1, max_px));
  };
  auto scaled = resize_area(image, side(image.width), side(image.height));
  if (!scaled) return std::nullopt;
  auto rgb = to_rgb8(scaled.value());
  if (!rgb) return std::nullopt;
  JpegEncodeOptions options;
  options.quality = PREVIEW_JPEG_QUALITY;
  auto jpeg = encode_jpeg(rgb.value(), options);
  if (!jpeg) return std::nullopt;
  return std::move(jpeg).value();
}

}  // namespace

std::optional<std::string> exif_field_text(const ExifData& exif, ExifIfd ifd, std::uint16_t tag) {
  auto text = exif.display_text(ifd, tag);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::string field = trim(s);
  if (field.empty()) return std::nullopt;
  return field;
}

std::optional<std::string> camera_text(const std::optional<std::string>& make,
                                       const std::optional<std::string>& model) {
  if (make && model) {
    std::string_view m = *make;
    const auto begin = std::find_if_not(m.begin(), m.end(), is_ascii_space);
    const auto end = std::find_if(begin, m.end(), is_ascii_space);
    const std::string word = lower(std::string_view(begin, end));
    if (lower(*model).starts_with(word)) return *model;
    return *make + " " + *model;
  }
  if (make) return make;
  return model;
}

PreviewImage build_preview(const Source& source, const FoundFile& file, std::uint32_t max_px) {
  PreviewImage out;
  if (file.size > MAX_DECODE_SIZE) return out;
  auto bytes = read_found_file(source, file);
  if (!bytes) {
    out.condition = Condition::Damaged;
    return out;
  }
  const ExifFacts facts = read_facts(bytes.value());
  out.taken = facts.taken;
  out.camera = facts.camera;

  std::optional<Image> image;
  // The picture's share of the decode budget, kept until the preview is encoded: scaling a
  // large picture is when it weighs most.
  DecodeBudget::Reservation share;
  if (auto format = decoder_for_ext(file.ext)) {
    auto decoded = decode_image(bytes.value(), *format, max_px);
    out.condition = Condition::Intact;
    if (!decoded) {
      // A picture too large to decode here says nothing about the file.
      const bool damaged = decode_failure_is_damage(decoded.error());
      out.condition = damaged ? std::optional(Condition::Damaged) : std::nullopt;
      out.width = facts.width;
      out.height = facts.height;
      if (!damaged) return out;
      // The verdict stands, but most of a damaged photo usually decodes, and that part is
      // what the person wants to see before choosing.
      decoded = decode_image_leniently(bytes.value(), *format, max_px);
      if (!decoded) return out;
    }
    DecodedImage& got = decoded.value();
    out.width = got.declared.width;
    out.height = got.declared.height;
    image = std::move(got.image);
    share = std::move(got.share);
  } else {
    out.width = facts.width;
    out.height = facts.height;
    auto best = largest_embedded_jpeg(bytes.value());
    if (!best) return out;
    auto decoded = decode_declared(
        std::span<const std::uint8_t>(bytes.value()).subspan(best->first, best->second),
        ImageFormat::Jpeg);
    if (!decoded) return out;
    image = std::move(decoded.value().image);
    share = std::move(decoded.value().share);
    if (!facts.width) {
      out.width = image->width;
      out.height = image->height;
    }
  }
  // The file's bytes are no longer needed; a large RAW file should not be held while scaling.
  bytes.value() = ReadBuffer();
  out.jpeg = preview_jpeg(*image, max_px);
  return out;
}

}  // namespace tsn
