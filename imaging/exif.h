// EXIF facts of a photo held in memory: the block is found in its container (a TIFF-based file,
// JPEG, PNG, WebP, HEIF) and the primary image's directory and its Exif directory are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace tsn {

namespace exif_tag {
inline constexpr std::uint16_t kMake = 271;
inline constexpr std::uint16_t kModel = 272;
inline constexpr std::uint16_t kOrientation = 274;
inline constexpr std::uint16_t kDateTime = 306;
inline constexpr std::uint16_t kExifIfdPointer = 34665;
inline constexpr std::uint16_t kDateTimeOriginal = 36867;
inline constexpr std::uint16_t kDateTimeDigitized = 36868;
inline constexpr std::uint16_t kPixelXDimension = 40962;
inline constexpr std::uint16_t kPixelYDimension = 40963;
}  // namespace exif_tag

// The directory a tag is looked up in: IFD0 (the primary image) or the Exif IFD it points to.
enum class ExifIfd : std::uint8_t { Primary, Exif };

// Display texts never grow beyond this many bytes.
inline constexpr std::size_t kMaxExifText = 256;

struct ExifField {
  ExifIfd ifd = ExifIfd::Primary;
  std::uint16_t tag = 0;
  std::uint16_t type = 0;  // the TIFF field type: 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, ...
  std::uint32_t count = 0;
  bool big_endian = false;
  std::vector<std::uint8_t> value;  // count values of the type, in the file's byte order
};

class ExifData {
 public:
  const ExifField* find(ExifIfd ifd, std::uint16_t tag) const;

  // The field's value as text for people, or none when the field is absent. Text fields show
  // their characters up to the first NUL; the date tags in their well-formed form
  // "YYYY:MM:DD HH:MM:SS" show as "YYYY-MM-DD HH:MM:SS"; numbers show in decimal (fractions
  // as n/d) joined by ", ". The text is always valid UTF-8 without control characters and at
  // most kMaxExifText bytes, whatever bytes the file held.
  std::optional<std::string> display_text(ExifIfd ifd, std::uint16_t tag) const;

  // The first value of a BYTE, SHORT or LONG field; none for any other type.
  std::optional<std::uint32_t> first_unsigned(ExifIfd ifd, std::uint16_t tag) const;

  const std::vector<ExifField>& fields() const { return fields_; }

 private:
  friend ImageResult<ExifData> parse_exif_block(std::span<const std::uint8_t> tiff);
  std::vector<ExifField> fields_;
};

// Reads IFD0 and the Exif IFD of TIFF-structured EXIF data (byte-order mark first).
ImageResult<ExifData> parse_exif_block(std::span<const std::uint8_t> tiff);

// Finds the EXIF data of a whole file in any container above and reads it. Fails when the
// container is unknown, holds no EXIF data or the data is broken.
ImageResult<ExifData> read_exif(std::span<const std::uint8_t> file);

// Arbitrary bytes as text that is safe to show and store: each invalid UTF-8 sequence becomes
// U+FFFD, control characters (C0, DEL, C1) are dropped, and the result is cut on a character
// boundary to at most max_bytes.
std::string clean_text(std::span<const std::uint8_t> bytes, std::size_t max_bytes = kMaxExifText);

}  // namespace tsn
