// The drive list as the tests write it out, and printed field by field when a case fails.
#pragma once

#include <ostream>
#include <vector>

#include "platform/drives.h"

namespace tsn {

using Listed = std::vector<SourceInfo>;

// Beside SourceInfo itself, so that the test framework finds it for every test in the program.
inline void PrintTo(const SourceInfo& d, std::ostream* os) {
  *os << "{" << d.id << ", \"" << d.name << "\", " << source_kind_text(d.kind) << ", \"" << d.detail
      << "\", total " << d.total << ", used ";
  if (d.used) {
    *os << *d.used;
  } else {
    *os << "unknown";
  }
  *os << ", " << chance_text(d.chance) << (d.internal ? ", internal}" : "}");
}

}  // namespace tsn
