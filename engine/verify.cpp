#include "engine/verify.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/internal/carve.h"
#include "engine/internal/formats.h"
#include "imaging/decode.h"

namespace tsn {
namespace {

// The verdict of the first four bytes when nothing else decided.
Condition signature_fallback(std::span<const std::uint8_t> head, const ExtFacts& facts) {
  if (facts.magics.empty()) return Condition::Unchecked;
  if (head.size() < 4) return Condition::Damaged;
  for (const Magic& magic : facts.magics) {
    if (std::equal(magic.begin(), magic.end(), head.begin())) return Condition::Unchecked;
  }
  return Condition::Damaged;
}

std::optional<Condition> bmff_verdict(WindowReader& window) {
  auto hit = bmff_walk(window, 0, UINT64_MAX, nullptr, false);
  if (!hit || !hit.value().found()) return Condition::Damaged;
  return Condition::Unchecked;
}

Condition verify_bmff(const Source& source, const FoundFile& file, std::uint64_t n,
                      std::span<const std::uint8_t> head) {
  if (n < 12) return Condition::Damaged;
  const std::string_view box(reinterpret_cast<const char*>(head.data()) + 4, 4);
  if (box != "ftyp" && box != "free" && box != "wide" && box != "mdat" && box != "moov") {
    return Condition::Damaged;
  }
  if (box != "ftyp") return Condition::Unchecked;
  // Walked through a window so that a film of many gigabytes is never loaded whole.
  return walk_found_file(source, file, bmff_verdict).value_or(Condition::Damaged);
}

// The strict decode a verdict rests on, a JPEG only once its marker structure is proven whole.
ImageResult<DecodedImage> decode_strictly(std::span<const std::uint8_t> bytes, ImageFormat format,
                                          DecodeOptions options) {
  if (format == ImageFormat::Jpeg) {
    SliceSource source(bytes);
    WindowReader window(source);
    // The walk reads the bytes where they are, rather than copying them a window at a time.
    window.lend(0, bytes);
    auto end = jpeg_end(window, 0, bytes.size());
    if (!end || !end.value()) {
      return ImageError{ImageErrorKind::Invalid, "the JPEG has no end"};
    }
  }
  options.strict = true;
  return decode_declared(bytes, format, options);
}

// Nobody looks at the picture of a check, so a JPEG's is an eighth of each side: its
// entropy-coded data is still decoded whole, which is where damage shows, while the inverse
// DCT and the colour conversion, half a camera photo's decoding time, all but vanish.
Condition decode_verdict(std::span<const std::uint8_t> bytes, ImageFormat format) {
  DecodeOptions options;
  options.scaled_jpeg_side = 1;
  options.oversize_jpeg_side = 1;
  auto image = decode_strictly(bytes, format, options);
  if (image) return Condition::Intact;
  // A picture too large to decode here is not thereby broken.
  return decode_failure_is_damage(image.error()) ? Condition::Damaged : Condition::Unchecked;
}

}  // namespace

bool decode_failure_is_damage(const ImageError& error) {
  return error.kind == ImageErrorKind::Invalid;
}

ImageResult<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                       std::uint32_t want_px) {
  DecodeOptions options;
  options.oversize_jpeg_side = std::max<std::uint32_t>(want_px, 1);
  return decode_strictly(bytes, format, options);
}

ImageResult<DecodedImage> decode_image_leniently(std::span<const std::uint8_t> bytes,
                                                 ImageFormat format, std::uint32_t want_px) {
  DecodeOptions options;
  options.oversize_jpeg_side = std::max<std::uint32_t>(want_px, 1);
  return decode_declared(bytes, format, options);
}

Result<ReadBuffer> read_found_file(const Source& source, const FoundFile& file) {
  ExtentReader reader(source, file);
  return reader.read_buffer(0, reader.size());
}

Condition verify_found_file(const Source& source, const FoundFile& file) {
  if (file.condition == Condition::Damaged) return Condition::Damaged;
  ExtentReader reader(source, file);
  const std::uint64_t n = reader.size();
  if (n == 0) return Condition::Damaged;

  std::array<std::uint8_t, VERIFY_HEAD_BYTES> head_bytes;
  const std::span<std::uint8_t> head(head_bytes.data(), std::min(n, VERIFY_HEAD_BYTES));
  if (!reader.read_exact_at(0, head)) return Condition::Damaged;
  // Every byte equals the next and the first is zero: one pass of memcmp, which runs a whole
  // vector at a time where a loop of the bytes would run one.
  if (head[0] == 0 && std::memcmp(head.data(), head.data() + 1, head.size() - 1) == 0) {
    return Condition::Damaged;
  }

  // An extension no format goes by has no test to fail.
  const ExtFacts* facts = ext_facts(file.ext);
  if (facts == nullptr) return Condition::Unchecked;

  if (facts->decoder) {
    if (n > MAX_DECODE_SIZE) return Condition::Unchecked;
    auto bytes = read_found_file(source, file);
    if (!bytes) return Condition::Damaged;
    return decode_verdict(bytes.value(), *facts->decoder);
  }

  if (facts->proof == StructureProof::BmffWalk) return verify_bmff(source, file, n, head);

  // The check itself knows whether it must hold the file, and so how large a file it takes.
  if (facts->proof == StructureProof::Check) {
    if (const auto verdict = structure_check(source, file, file.ext)) return *verdict;
  }
  return signature_fallback(head, *facts);
}

std::optional<ImageFormat> decoder_for_ext(std::string_view ext) {
  const ExtFacts* facts = ext_facts(ext);
  return facts != nullptr ? facts->decoder : std::nullopt;
}

bool image_tool_decodes(std::string_view ext) {
  const ExtFacts* facts = ext_facts(ext);
  return facts != nullptr && facts->image_tool != ImageToolUse::None;
}

bool image_tool_failure_is_damage(std::string_view ext) {
  const ExtFacts* facts = ext_facts(ext);
  return facts != nullptr && facts->image_tool == ImageToolUse::Verdict;
}

std::vector<std::string_view> image_tool_exts() {
  std::vector<std::string_view> exts;
  for (const Format& format : formats()) {
    for (const ExtFacts& facts : format.exts) {
      if (facts.image_tool != ImageToolUse::None) exts.push_back(facts.ext);
    }
  }
  return exts;
}

}  // namespace tsn
