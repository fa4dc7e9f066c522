// Whether a found document, archive or stream still holds together, judged by walking its own
// structure in a copy of its bytes: the check its extension's row names. Only ZIP-based files,
// 7z archives, FLAC and Ogg prove themselves whole; every other family can only be caught
// broken.
#include "engine/internal/formats.h"
#include "engine/verify.h"

namespace tsn {
namespace {

std::optional<StructureCheck> check_of(std::string_view ext) {
  const ExtFacts* facts = ext_facts(ext);
  return facts != nullptr ? facts->check : std::nullopt;
}

}  // namespace

bool has_structure_check(std::string_view ext) {
  return check_of(ext).has_value();
}

std::optional<Condition> structure_check(const Source& source, const FoundFile& file,
                                         std::string_view ext) {
  const std::optional<StructureCheck> check = check_of(ext);
  if (!check) return std::nullopt;
  // The whole file is held while its walk runs; verification sends nothing larger.
  if (ExtentReader(source, file).size() > MAX_STRUCTURE_CHECK_SIZE) return std::nullopt;
  // Unreadable bytes prove nothing about the file's structure: its signature decides.
  auto bytes = read_found_file(source, file);
  if (!bytes) return std::nullopt;
  return (*check)(bytes.value());
}

}  // namespace tsn
