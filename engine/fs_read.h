// Little-endian field access and bounded reads for the file-system parsers.
#pragma once

#include <cstdint>
#include <span>

#include "engine/io_error.h"
#include "engine/source.h"
#include "imaging/bytes.h"

namespace tsn::fs {

// True when [offset, offset + len) lies inside the source.
inline bool inside_source(const Source& source, std::uint64_t offset, std::uint64_t len) {
  std::uint64_t end;
  return !__builtin_add_overflow(offset, len, &end) && end <= source.size();
}

// Table lengths come from boot-sector fields a damaged card can fill with anything, so the
// range is checked against the source before a single byte is allocated for it.
inline Result<Bytes> read_inside(const Source& source, std::uint64_t offset, std::uint64_t len) {
  if (!inside_source(source, offset, len)) return IoError::end_of_data();
  return source.read_vec(offset, len);
}

}  // namespace tsn::fs
