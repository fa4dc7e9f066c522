// Whether a found file's bytes still form the file: intact, damaged or unchecked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/found_file.h"
#include "engine/source.h"
#include "imaging/decode.h"
#include "imaging/image.h"

namespace tsn {

inline constexpr std::uint64_t VERIFY_HEAD_BYTES = 4096;
inline constexpr std::uint64_t MAX_DECODE_SIZE = std::uint64_t{256} << 20;
// The largest file a structure check holds in memory; the checks that walk a file through a
// window take any size.
inline constexpr std::uint64_t MAX_STRUCTURE_CHECK_SIZE = std::uint64_t{512} << 20;

// Reads the file through its extents and answers its condition; never fails, never changes
// the record or the source. Safe to call from several threads on one source. A JPEG is
// decoded at an eighth of each side, its entropy-coded data all the same read whole. A file
// that fails any read the check makes of it is damaged; nothing past its end is read.
Condition verify_found_file(const Source& source, const FoundFile& file);

// The whole file as far as its extents hold it; "read past the end of the source" when they
// fall short of the readable size.
Result<ReadBuffer> read_found_file(const Source& source, const FoundFile& file);

// Decodes image bytes, a JPEG only once its marker structure is proven whole. Every complaint
// of a decoder is a failure here. An error of kind Invalid means the bytes are not a whole
// image; TooLarge, OutOfMemory and Unsupported say nothing about the file. A JPEG over the
// pixel limits is still proven, through a picture shrunk by its DCT scaling: the smallest
// whose longer side reaches want_px, so 1 when only the verdict matters.
ImageResult<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                       std::uint32_t want_px = 1);

// Whatever part of the picture decodes, however damaged the file: what a person needs to see
// of a photo that decode_image refuses. Never a verdict.
ImageResult<DecodedImage> decode_image_leniently(std::span<const std::uint8_t> bytes,
                                                 ImageFormat format, std::uint32_t want_px);

// The decoder in this process for pictures of a lower-case extension, if there is one.
std::optional<ImageFormat> decoder_for_ext(std::string_view ext);

// Whether found files of this extension are decoded by the image tool, and whether the
// tool's failure to decode one proves it damaged rather than leaving it undecided.
bool image_tool_decodes(std::string_view ext);
bool image_tool_failure_is_damage(std::string_view ext);
// Every extension the image tool decodes, in the order of the table of formats.
std::vector<std::string_view> image_tool_exts();

// True when a decode_image error proves the file damaged rather than leaving it undecided.
bool decode_failure_is_damage(const ImageError& error);

// The per-family structure proof of documents, archives and media: intact, damaged, or none
// when it cannot tell. A file whose bytes it needed do not all read is damaged.
std::optional<Condition> structure_check(const Source& source, const FoundFile& file,
                                         std::string_view ext);
// Whether structure_check has a walk for files of this lower-case extension.
bool has_structure_check(std::string_view ext);

// Runs a walk over the found file through a window whose source is the file alone, so that
// nothing past the file's end is read. The walk's verdict, or damaged when any byte of the
// file that it asked for did not read, whatever the walk made of the rest.
std::optional<Condition> walk_found_file(const Source& source, const FoundFile& file,
                                         std::optional<Condition> (*walk)(WindowReader&));

}  // namespace tsn
