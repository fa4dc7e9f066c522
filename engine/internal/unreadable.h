// The sectors of the source that do not read, as the deep pass meets them. A worn card has a
// few; a failing card reader can take seconds over each read of one, so each patch of them is
// found once, with a bounded number of failing reads, and never read again: the chunk reads,
// the walks and their window refills all read through here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "base/io_error.h"
#include "engine/found_file.h"
#include "engine/source.h"

namespace tsn {

class Unreadable {
 public:
  static constexpr std::uint64_t kSector = 512;
  // A patch is followed no further than this: a run of unreadable sectors this long ends the
  // scan (three chunks' worth), so where it ends no longer matters.
  static constexpr std::uint64_t kMaxRun = 24ull << 20;

  // Both are borrowed. Every read through here fails once stop is set, so a walk that the data
  // would keep going for minutes ends at its next read.
  Unreadable(const Source& inner, const ScanFlag& stop) : inner_(inner), stop_(stop) {}

  // The known patch that holds offset, as [from, to).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> patch_at(std::uint64_t offset) const;
  // Where the first known patch at or after offset begins; UINT64_MAX when none does.
  std::uint64_t next_patch(std::uint64_t offset) const;
  // Whether any known patch meets [from, to).
  bool meets(std::uint64_t from, std::uint64_t to) const;
  // Where the last known patch that meets [from, to) ends.
  std::optional<std::uint64_t> last_patch_end(std::uint64_t from, std::uint64_t to) const;

  // A read of the source that never asks for a sector known not to read: one that starts in
  // such a sector fails at once with the error it gave, or with `zeros` reads as zeros; one
  // that runs into one comes back short. A read that fails finds the patch it met first.
  Result<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> buf, bool zeros);

  // How many patches not yet known a read with zeros may still meet and read on past; one
  // past that is found all the same, and its read fails. None unless allowed.
  void allow_new_patches(std::size_t n) { new_patches_ = n; }

  // Reads that brought bytes, for telling whether the source still reads after a failure.
  std::uint64_t good_reads() const { return good_reads_; }
  // The error the last patch gave.
  const IoError& error() const { return error_; }
  const Source& inner() const { return inner_; }

 private:
  Result<std::size_t> read_known(std::uint64_t offset, std::span<std::uint8_t> buf, bool zeros);
  // The read at offset failed: serves what reads before the first sector that does not, and
  // records the patch that starts there.
  Result<std::size_t> find_patch(std::uint64_t offset, std::span<std::uint8_t> buf,
                                 const IoError& error);
  // Where the patch that starts with the unreadable sector at `from` ends.
  Result<std::uint64_t> patch_end(std::uint64_t from);
  // Whether the one sector at offset reads; stop passes up as an error.
  Result<bool> sector_reads(std::uint64_t offset);
  // Fails once stop is set, as every read through here then does.
  Status not_stopped() const;
  void add(std::uint64_t from, std::uint64_t to);

  const Source& inner_;
  const ScanFlag& stop_;
  // Disjoint patches, from → to.
  std::map<std::uint64_t, std::uint64_t> patches_;
  IoError error_ = IoError::from_errno(5);
  std::uint64_t good_reads_ = 0;
  std::size_t new_patches_ = 0;
};

// The source as the deep pass sees it through the patches: failing in them, or, for a walk
// told to read on without them, as zeros.
class PassSource final : public Source {
 public:
  PassSource(Unreadable& unreadable, bool zeros) : unreadable_(unreadable), zeros_(zeros) {}
  std::uint64_t size() const override { return unreadable_.inner().size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    return unreadable_.read(offset, buf, zeros_);
  }

 private:
  Unreadable& unreadable_;
  bool zeros_;
};

}  // namespace tsn
