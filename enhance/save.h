// Writing enhanced copies: always a new file of its own, never over another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "imaging/image.h"

namespace tsn {

// The last component of a path split at its last dot. A name without a dot, one whose only dot
// leads it (".png") and ".." have no extension, and their stem is the whole name; a path that
// ends in "/" has an empty stem.
struct PhotoName {
  std::string stem;
  std::optional<std::string> extension;
};
PhotoName photo_name(std::string_view path);

// Writes the image as "{stem} (enhanced).{ext}", or "{stem} (enhanced N).{ext}" for the first
// free N from 2 to 9999, into the folder or else beside the recovered photo: PNG when the
// photo's extension is png in any case, else JPEG at quality 92. The copy takes the photo's
// modification time and is on the device before its path is answered. The error is the text
// that follows "Could not save: ".
TextResult<std::string> save_enhanced_copy(const Image& image, const std::string& recovered_path,
                                           const std::optional<std::string>& folder);

}  // namespace tsn
