// Little-endian field access and bounded reads for the file-system parsers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Adds [from, to) to rising, apart stretches, merged with the last one when they touch.
inline void add_stretch(std::vector<Stretch>& stretches, Stretch s) {
  if (s.from >= s.to) return;
  if (!stretches.empty() && stretches.back().to >= s.from) {
    stretches.back().to = std::max(stretches.back().to, s.to);
  } else {
    stretches.push_back(s);
  }
}

// Fills `out` from `offset`: one plain read, so that a sound card costs what it always did,
// and only when that fails for its sectors, every sector that reads, with zeros for the rest.
// Answers the stretches of `out` that did not read, rising; fails for stop, for a range past
// the source's end and for errors that no smaller read mends.
inline Result<std::vector<Stretch>> read_or_around(const Source& source, std::uint64_t offset,
                                                   std::span<std::uint8_t> out) {
  if (!inside_source(source, offset, out.size())) return IoError::end_of_data();
  Status st = source.read_exact_at(offset, out);
  if (st) return std::vector<Stretch>{};
  if (!is_sector_fault(st.error())) return st.error();
  return source.read_around(offset, out);
}

// A table as the card gave it: its bytes, and the stretches of them (from its start, rising)
// that no copy gave back, which read as zeros and are not the card's.
struct Table {
  ReadBuffer bytes;
  std::vector<Stretch> unknown;
};

// Fills `out` from `at` bytes into the table whose copies start at `copies`, as far as the copies
// give it asked in turn: each copy once, for the rest, from where the one before it failed or
// stopped short. Mirrored copies hold the same bytes, so while another copy is left a copy is
// read with read_once, which takes a failure or a short read as it came: a worn patch of the
// first FAT then costs one failing read, where a search for its end would cost several. The last
// copy is read as any source is read, searches and all. Answers how much of `out` is filled, from
// its start.
inline Result<std::size_t> read_part_in_turn(const Source& source,
                                             std::span<const std::uint64_t> copies,
                                             std::uint64_t at, std::span<std::uint8_t> out,
                                             const ScanFlag* stop) {
  std::size_t done = 0;
  for (std::size_t k = 0; k < copies.size() && done < out.size(); ++k) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return stopped();
    const bool last = k + 1 == copies.size();
    // A short read is never asked again where it stopped: the next copy goes on from there.
    do {
      const std::uint64_t from = copies[k] + at + done;
      auto n = last ? source.read_at(from, out.subspan(done))
                    : source.read_once(from, out.subspan(done));
      if (!n) {
        // Stop ends the read, and so does an error of the first copy that no smaller read
        // mends; a later copy that answers so only gives nothing more.
        if (n.error().kind() == IoErrorKind::Interrupted ||
            (k == 0 && !is_sector_fault(n.error()))) {
          return n.error();
        }
        break;
      }
      if (n.value() == 0) break;
      done += n.value();
    } while (last && done < out.size());
  }
  return done;
}

// Fills `out` from `at` bytes into the table whose copies start at `copies`, and adds the
// stretches of it that no copy gives back (from the table's start) to `unknown`. Copies are
// asked in turn (read_part_in_turn); only what none of them gave that way is read around its bad
// sectors, copy after copy, each asked only for what the ones before it did not give; a sector
// is known when any copy reads it.
inline Status read_table_part(const Source& source, std::span<const std::uint64_t> copies,
                              std::uint64_t at, std::span<std::uint8_t> out, const ScanFlag* stop,
                              std::vector<Stretch>& unknown) {
  auto filled = read_part_in_turn(source, copies, at, out, stop);
  if (!filled) return filled.error();
  const std::size_t done = filled.value();
  if (done == out.size()) return {};
  // What a read that failed left there is not the card's: what no copy gives reads as zeros.
  std::memset(out.data() + done, 0, out.size() - done);
  std::vector<Stretch> left = {{done, out.size()}};
  Bytes spare;
  for (std::size_t k = 0; k < copies.size() && !left.empty(); ++k) {
    std::vector<Stretch> still;
    for (const Stretch& s : left) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return stopped();
      spare.resize(s.to - s.from);
      auto gaps = source.read_around(copies[k] + at + s.from, spare);
      if (!gaps) {
        const IoError& e = gaps.error();
        if (e.kind() == IoErrorKind::Interrupted || (k == 0 && !is_sector_fault(e))) return e;
        // A copy that cannot be read around here gives nothing of this stretch.
        still.push_back(s);
        continue;
      }
      // Only what this copy read is taken.
      std::uint64_t from = 0;
      for (const Stretch& g : gaps.value()) {
        std::memcpy(out.data() + s.from + from, spare.data() + from, g.from - from);
        add_stretch(still, {s.from + g.from, s.from + g.to});
        from = g.to;
      }
      std::memcpy(out.data() + s.from + from, spare.data() + from, spare.size() - from);
    }
    left = std::move(still);
  }
  for (const Stretch& s : left) add_stretch(unknown, {at + s.from, at + s.to});
  return {};
}

// A volume's table, kept in identical copies at `copies` (a FAT volume's FATs), the first read
// first. Each range must lie inside the volume, not only inside the source, and a copy that
// does not is never read; a large table is read piece by piece so that a stop does not wait
// for all of it. A sector that no copy reads ends nothing: it comes back as zeros, and as one
// of the table's unknown stretches.
inline Result<Table> read_table(const Source& source, std::span<const std::uint64_t> copies,
                                std::uint64_t len, std::uint64_t volume_end, const ScanFlag* stop) {
  if (copies.empty() || !inside_volume(source, copies[0], len, volume_end)) {
    return IoError::end_of_data();
  }
  std::vector<std::uint64_t> usable;
  for (std::uint64_t copy : copies) {
    if (inside_volume(source, copy, len, volume_end)) usable.push_back(copy);
  }
  Table out{ReadBuffer(len), {}};
  for (std::uint64_t done = 0; done < len; done += kTablePiece) {
    const std::uint64_t n = std::min(kTablePiece, len - done);
    if (auto st = read_table_part(source, usable, done, std::span(out.bytes.data() + done, n), stop,
                                  out.unknown);
        !st) {
      return st.error();
    }
  }
  return out;
}

// A table the volume keeps once.
inline Result<Table> read_table(const Source& source, std::uint64_t offset, std::uint64_t len,
                                std::uint64_t volume_end, const ScanFlag* stop) {
  const std::uint64_t copies[] = {offset};
  return read_table(source, copies, len, volume_end, stop);
}

}  // namespace tsn::fs
