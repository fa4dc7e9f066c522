// Little-endian field access and bounded reads for the file-system parsers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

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

// Whether [offset, offset + len) lies inside both the volume and the source.
inline bool inside_volume(const Source& source, std::uint64_t offset, std::uint64_t len,
                          std::uint64_t volume_end) {
  std::uint64_t end;
  return !__builtin_add_overflow(offset, len, &end) && end <= volume_end &&
         inside_source(source, offset, len);
}

// The smallest part of a table read on its own: a card fails a whole read for one bad sector.
inline constexpr std::uint64_t kSectorBytes = 512;

// Fills `out` from `at` bytes into the table whose copies start at `copies`. A part that does not
// read in the first copy is read again in sixteenths, down to sectors, so that only the sectors
// that fail are taken from the next copy that reads them; a sector no copy gives back is the
// first copy's error.
inline Status read_table_part(const Source& source, std::span<const std::uint64_t> copies,
                              std::uint64_t at, std::span<std::uint8_t> out, const ScanFlag* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return stopped();
  Status first = source.read_exact_at(copies[0] + at, out);
  if (first || copies.size() == 1 || first.error().is_end_of_data()) return first;
  if (out.size() > kSectorBytes) {
    const std::uint64_t part =
        std::max(kSectorBytes, out.size() / 16 / kSectorBytes * kSectorBytes);
    for (std::uint64_t done = 0; done < out.size(); done += part) {
      const std::uint64_t n = std::min<std::uint64_t>(part, out.size() - done);
      if (auto st = read_table_part(source, copies, at + done, out.subspan(done, n), stop); !st) {
        return st;
      }
    }
    return {};
  }
  for (std::uint64_t copy : copies.subspan(1)) {
    if (source.read_exact_at(copy + at, out)) return {};
  }
  return first;
}

// A volume's table, kept in identical copies at `copies` (a FAT volume's FATs), the first read
// first. Each range must lie inside the volume, not only inside the source, and a copy that
// does not is never read; a large table is read piece by piece so that a stop does not wait
// for all of it.
inline Result<ReadBuffer> read_table(const Source& source, std::span<const std::uint64_t> copies,
                                     std::uint64_t len, std::uint64_t volume_end,
                                     const ScanFlag* stop) {
  if (copies.empty() || !inside_volume(source, copies[0], len, volume_end)) {
    return IoError::end_of_data();
  }
  std::vector<std::uint64_t> usable;
  for (std::uint64_t copy : copies) {
    if (inside_volume(source, copy, len, volume_end)) usable.push_back(copy);
  }
  ReadBuffer out(len);
  for (std::uint64_t done = 0; done < len; done += kTablePiece) {
    const std::uint64_t n = std::min(kTablePiece, len - done);
    if (auto st = read_table_part(source, usable, done, std::span(out.data() + done, n), stop);
        !st) {
      return st.error();
    }
  }
  return out;
}

// A table the volume keeps once.
inline Result<ReadBuffer> read_table(const Source& source, std::uint64_t offset, std::uint64_t len,
                                     std::uint64_t volume_end, const ScanFlag* stop) {
  const std::uint64_t copies[] = {offset};
  return read_table(source, copies, len, volume_end, stop);
}

}  // namespace tsn::fs
