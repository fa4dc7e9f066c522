#include "engine/verify.h"

#include <algorithm>
#include <array>

#include "engine/carve.h"
#include "imaging/decode.h"

namespace tsn {
namespace {

using Magic = std::array<std::uint8_t, 4>;

constexpr std::string_view kBmffExts[] = {"heic", "heif", "avif", "insv", "mp4",
                                          "mov",  "m4v",  "3gp",  "cr3",  "lrv"};
constexpr std::string_view kRawExts[] = {"cr2", "nef", "nrw", "arw", "dng",
                                         "orf", "rw2", "pef", "srw", "raf"};
constexpr std::string_view kStructureExts[] = {
    "zip", "docx", "xlsx",  "pptx",    "vsdx", "odt",    "ods",  "odp", "odg",  "epub",
    "apk", "jar",  "pages", "numbers", "key",  "7z",     "doc",  "xls", "ppt",  "msg",
    "vsd", "pub",  "msi",   "ole",     "rar",  "sqlite", "cab",  "rtf", "pdf",  "flac",
    "ogg", "oga",  "ogv",   "opus",    "spx",  "wav",    "avi",  "aif", "aiff", "aifc",
    "mp3", "mp2",  "aac",   "mkv",     "webm", "mka",    "psd",  "psb", "wmv",  "wma",
    "asf", "ts",   "mts",   "m2ts",    "flv",  "mpg",    "mpeg", "vob", "mid",  "midi"};

constexpr Magic kPdf = {0x25, 0x50, 0x44, 0x46};
constexpr Magic kZip = {0x50, 0x4B, 0x03, 0x04};
constexpr Magic kTiffLe = {0x49, 0x49, 0x2A, 0x00};
constexpr Magic kTiffBe = {0x4D, 0x4D, 0x00, 0x2A};
constexpr Magic kOrf = {0x49, 0x49, 0x52, 0x4F};
// The other byte order some ORF files are written in; without it they would all be damaged.
constexpr Magic kOrfRs = {0x49, 0x49, 0x52, 0x53};
constexpr Magic kRw2 = {0x49, 0x49, 0x55, 0x00};

struct SignatureRow {
  std::string_view ext;
  std::array<Magic, 5> magics;
  std::size_t count;
};

constexpr SignatureRow kSignatures[] = {
    {"pdf", {kPdf}, 1},
    {"zip", {kZip}, 1},
    {"key", {kZip}, 1},
    {"docx", {kZip}, 1},
    {"xlsx", {kZip}, 1},
    {"pptx", {kZip}, 1},
    {"pages", {kZip}, 1},
    {"numbers", {kZip}, 1},
    {"cr2", {kTiffLe, kTiffBe, kOrf, kRw2}, 4},
    {"nef", {kTiffLe, kTiffBe, kOrf, kRw2}, 4},
    {"arw", {kTiffLe, kTiffBe, kOrf, kRw2}, 4},
    {"dng", {kTiffLe, kTiffBe, kOrf, kRw2}, 4},
    {"orf", {kTiffLe, kTiffBe, kOrf, kRw2, kOrfRs}, 5},
    {"rw2", {kTiffLe, kTiffBe, kOrf, kRw2}, 4},
    {"pef", {kTiffLe, kTiffBe, kOrf, kRw2}, 4},
    {"srw", {kTiffLe, kTiffBe, kOrf, kRw2}, 4},
};

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view ext) {
  return std::find(std::begin(list), std::end(list), ext) != std::end(list);
}

// The verdict of the first four bytes when nothing else decided.
Condition signature_fallback(std::span<const std::uint8_t> head, std::string_view ext) {
  for (const SignatureRow& row : kSignatures) {
    if (row.ext != ext) continue;
    if (head.size() < 4) return Condition::Damaged;
    for (std::size_t i = 0; i < row.count; ++i) {
      if (std::equal(row.magics[i].begin(), row.magics[i].end(), head.begin())) {
        return Condition::Unchecked;
      }
    }
    return Condition::Damaged;
  }
  return Condition::Unchecked;
}

Condition verify_bmff(const ExtentReader& reader, std::span<const std::uint8_t> head) {
  if (reader.size() < 12) return Condition::Damaged;
  const std::string_view box(reinterpret_cast<const char*>(head.data()) + 4, 4);
  if (box != "ftyp" && box != "free" && box != "wide" && box != "mdat" && box != "moov") {
    return Condition::Damaged;
  }
  if (box != "ftyp") return Condition::Unchecked;
  // Walked through a window so that a film of many gigabytes is never loaded whole.
  WindowReader window(reader);
  auto hit = bmff_walk(window, 0, UINT64_MAX);
  if (!hit || !hit.value().found()) return Condition::Damaged;
  return Condition::Unchecked;
}

}  // namespace

bool decode_failure_is_damage(const ImageError& error) {
  return error.kind == ImageErrorKind::Invalid;
}

ImageResult<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                       std::uint32_t want_px) {
  if (format == ImageFormat::Jpeg) {
    SliceSource source(bytes);
    WindowReader window(source);
    auto end = jpeg_end(window, 0, bytes.size());
    if (!end || !end.value()) {
      return ImageError{ImageErrorKind::Invalid, "the JPEG has no end"};
    }
  }
  DecodeOptions options;
  options.strict = true;
  options.oversize_jpeg_side = std::max<std::uint32_t>(want_px, 1);
  return decode_declared(bytes, format, options);
}

ImageResult<DecodedImage> decode_image_leniently(std::span<const std::uint8_t> bytes,
                                                 ImageFormat format, std::uint32_t want_px) {
  DecodeOptions options;
  options.oversize_jpeg_side = std::max<std::uint32_t>(want_px, 1);
  return decode_declared(bytes, format, options);
}

Result<Bytes> read_found_file(const Source& source, const FoundFile& file) {
  ExtentReader reader(source, file);
  if (reader.size() == 0) return Bytes{};
  return reader.read_vec(0, reader.size());
}

Condition verify_found_file(const Source& source, const FoundFile& file) {
  if (file.condition == Condition::Damaged) return Condition::Damaged;
  ExtentReader reader(source, file);
  const std::uint64_t n = reader.size();
  if (n == 0) return Condition::Damaged;

  Bytes head(std::min(n, VERIFY_HEAD_BYTES), 0);
  if (!reader.read_exact_at(0, head)) return Condition::Damaged;
  if (std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; })) {
    return Condition::Damaged;
  }

  const std::string_view ext = file.ext;
  if (auto format = image_format_for_ext(ext)) {
    if (n > MAX_DECODE_SIZE) return Condition::Unchecked;
    auto bytes = read_found_file(source, file);
    if (!bytes) return Condition::Damaged;
    auto image = decode_image(bytes.value(), *format);
    if (image) return Condition::Intact;
    // A picture too large to decode here is not thereby broken.
    return decode_failure_is_damage(image.error()) ? Condition::Damaged : Condition::Unchecked;
  }

  if (contains(kBmffExts, ext)) return verify_bmff(reader, head);

  if (!contains(kRawExts, ext) && n <= MAX_STRUCTURE_CHECK_SIZE && contains(kStructureExts, ext)) {
    const std::uint8_t verdict = structure_check(source, file, ext);
    if (verdict == static_cast<std::uint8_t>(Condition::Intact)) return Condition::Intact;
    if (verdict == static_cast<std::uint8_t>(Condition::Damaged)) return Condition::Damaged;
  }
  return signature_fallback(head, ext);
}

}  // namespace tsn
