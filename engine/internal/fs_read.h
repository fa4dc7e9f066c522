// Little-endian field access and bounded reads for the file-system parsers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/io_error.h"
#include "engine/found_file.h"
#include "engine/source.h"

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

// Tables are read in pieces of this size, with a look at the stop flag between them.
inline constexpr std::uint64_t kTablePiece = 1 << 20;

// What a read that the stop flag cut short gives.
inline IoError stopped() {
  return IoError::other("stopped", IoErrorKind::Interrupted);
}

// A volume's table: the range must lie inside the volume, not only inside the source, and a
// large one is read piece by piece so that a stop does not wait for all of it.
inline Result<ReadBuffer> read_table(const Source& source, std::uint64_t offset, std::uint64_t len,
                                     std::uint64_t volume_end, const ScanFlag* stop) {
  std::uint64_t end;
  if (__builtin_add_overflow(offset, len, &end) || end > volume_end ||
      !inside_source(source, offset, len)) {
    return IoError::end_of_data();
  }
  ReadBuffer out(len);
  for (std::uint64_t done = 0; done < len; done += kTablePiece) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return stopped();
    const std::uint64_t n = std::min(kTablePiece, len - done);
    if (auto st = source.read_exact_at(offset + done, std::span(out.data() + done, n)); !st) {
      return st.error();
    }
  }
  return out;
}

}  // namespace tsn::fs
