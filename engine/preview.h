// A small JPEG of a found photo for the viewer, with when and with which camera it was taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/found_file.h"
#include "engine/source.h"
#include "imaging/exif.h"

namespace tsn {

inline constexpr int PREVIEW_JPEG_QUALITY = 75;

struct PreviewImage {
  std::optional<Bytes> jpeg;
  // The photo's own size, not the preview's.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> taken;
  std::optional<std::string> camera;
  // Intact when the photo decoded, damaged when it could not be read or decoded, none when
  // that says nothing about the file.
  std::optional<Condition> condition;
  friend bool operator==(const PreviewImage&, const PreviewImage&) = default;
};

// Decodable images are shown whole; anything else (camera RAW files above all) through the
// largest complete JPEG inside it. The preview fits a square of max_px, enlarging small
// images too, and is never rotated.
PreviewImage build_preview(const Source& source, const FoundFile& file, std::uint32_t max_px);

// A field's display text without surrounding quotes and white space; none when empty.
std::optional<std::string> exif_field_text(const ExifData& exif, ExifIfd ifd, std::uint16_t tag);

// "Vendor Cam 1" from a make and a model that may repeat it.
std::optional<std::string> camera_text(const std::optional<std::string>& make,
                                       const std::optional<std::string>& model);

}  // namespace tsn
