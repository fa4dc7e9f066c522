// The sectors of one source that do not read, kept for a whole scan. A worn card has a few; a
// failing card reader can take seconds over each read of one, so each patch of them is found
// once, in a few failing reads, and never asked for again by anyone who reads the scan's
// source: the folder walks, the deep pass, the checks, previews and copies all read through one
// record, which outlives the pass so that copies made after a stop still read through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/io_error.h"
#include "engine/found_file.h"
#include "engine/source.h"

namespace tsn {

class UnreadableSectors;

// What one reader of the record brings to a read: its own stop flag, whether it reads known
// patches as zeros, and how many more failing reads it may spend finding patches. The record
// notes in it the stretches it served as zeros, so a walk knows which of what it read was not
// the card's.
struct PatchReading {
  const ScanFlag* stop = nullptr;
  bool zeros = false;
  // Failing reads this reader may still make; a read that would need one more fails.
  std::uint64_t failing_reads_left = UINT64_MAX;
  // The stretches of the source served as zeros, rising and merged where they touch.
  std::vector<Stretch> zeroed;
};

class UnreadableSectors final : public Source {
 public:
  static constexpr std::uint64_t kSector = 512;

  explicit UnreadableSectors(SharedSource inner) : inner_(std::move(inner)) {}

  // Called once for each patch found, with the patch as [from, to) of the source, on the
  // thread that found it and outside every lock of the record. Set before the record is shared.
  void on_patch(std::function<void(Stretch)> seen) { on_patch_ = std::move(seen); }

  std::uint64_t size() const override { return inner_->size(); }
  // A read that never asks for a sector known not to read: one that starts in such a sector
  // fails at once with the error it gave, and one that runs into one comes back short. A read
  // that fails finds the patch it met first and serves what read before it.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  Result<std::vector<Stretch>> read_around(std::uint64_t offset,
                                           std::span<std::uint8_t> buf) const override;
  // Never asks for a known patch, as read_at, but a read that fails or comes back short is
  // answered as it came: nothing is searched.
  Result<std::size_t> read_once(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  // As read_at, for one reader: with `zeros` a known patch reads as zeros (and so does one
  // found on the way), and the reader's stop and budget of failing reads hold.
  Result<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> buf,
                           PatchReading& reading) const;

  // The known patch that holds offset.
  std::optional<Stretch> patch_at(std::uint64_t offset) const;
  // Where the first known patch at or after offset begins; UINT64_MAX when none does.
  std::uint64_t next_patch(std::uint64_t offset) const;
  // Whether any known patch meets [from, to).
  bool meets(std::uint64_t from, std::uint64_t to) const;
  std::vector<Stretch> patches() const;

  // Reads that brought bytes, for telling whether the source still reads after a failure.
  std::uint64_t good_reads() const { return good_reads_.load(std::memory_order_relaxed); }
  // The error the last patch found gave.
  IoError error() const;
  const Source& inner() const { return *inner_; }

 private:
  // What read_clear and find_patch answer when a patch that meets the read is now known, so
  // that the read is asked again in its light.
  static constexpr std::size_t kReadAgain = SIZE_MAX;
  Result<std::size_t> read_clear(std::uint64_t offset, std::span<std::uint8_t> buf,
                                 PatchReading& reading) const;
  // The read at offset failed, and no known patch explains it: finds the patch it met, and
  // serves what read before it.
  Result<std::size_t> find_patch(std::uint64_t offset, std::span<std::uint8_t> buf,
                                 const IoError& error, PatchReading& reading) const;
  void add(std::uint64_t from, std::uint64_t to, const IoError& error) const;

  SharedSource inner_;
  std::function<void(Stretch)> on_patch_;
  mutable std::shared_mutex mutex_;
  // Disjoint patches, from → to.
  mutable std::map<std::uint64_t, std::uint64_t> patches_;
  mutable IoError error_ = IoError::from_errno(5);
  // Held by the one reader looking for a patch, so two never look for the same one at once.
  mutable std::mutex finding_;
  mutable std::atomic<std::uint64_t> good_reads_{0};
};

// The source as one reader sees it through the record, with that reader's stop, zeros and
// budget. Made for one reader on one thread.
class PatchReader final : public Source {
 public:
  PatchReader(const UnreadableSectors& record, PatchReading& reading)
      : record_(record), reading_(reading) {}
  std::uint64_t size() const override { return record_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    return record_.read(offset, buf, reading_);
  }

 private:
  const UnreadableSectors& record_;
  PatchReading& reading_;
};

// The record the source already is, or a new one laid over it.
std::shared_ptr<const UnreadableSectors> unreadable_sectors_over(const SharedSource& source);

}  // namespace tsn
