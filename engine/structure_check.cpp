#include "engine/verify.h"

namespace tsn {

// No family has a structure proof yet: every file falls through to its signature test.
std::optional<Condition> structure_check(const Source&, const FoundFile&, std::string_view) {
  return std::nullopt;
}

}  // namespace tsn
