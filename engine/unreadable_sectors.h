// The sectors of one source that do not read, kept for a whole scan. A worn card has a few; a
// failing card reader can take seconds over each read of one, so each patch of them is found
// once, in a few failing reads, and never asked for again by anyone who reads the scan's
// source: the folder walks, the deep pass, the checks, previews and copies all read through one
// record, which outlives the pass so that copies made after a stop still read through it.
//
// The record holds only what failed: a stretch is kept as unreadable where a read of at most a
// flash page of it failed and no smaller read of it succeeded, or where it lies between two
// failing probes of one search along one run, which are never more than a megabyte apart. So a
// readable stretch of a megabyte or more between two bad runs is never taken for part of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
  // Failing reads this reader may still make. A reader with none left reads nothing more of
  // the card that is not known, since any such read might fail.
  std::uint64_t failing_reads_left = UINT64_MAX;
  // The stretches of the source served as zeros, rising and merged where they touch.
  std::vector<Stretch> zeroed;
};

// One patch of sectors that do not read, as [from, to) of the source.
struct Patch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  // What the card answered when it was found: what every reader that meets it is told.
  IoError error = IoError::from_errno(5);
  // Whether the sectors just before it read. A patch that runs to the source's end is a bad
  // tail when they do; a card pulled out reads nothing before it either.
  bool reads_before = true;
};

class UnreadableSectors final : public Source {
 public:
  static constexpr std::uint64_t kSector = 512;
  // The longest patch that runs to the source's end and is still a bad tail rather than a dead
  // card: three of the deep pass's chunks, and never more than an eighth of the source.
  static constexpr std::uint64_t kMaxTail = 24ull << 20;

  explicit UnreadableSectors(SharedSource inner) : inner_(std::move(inner)) {}

  // Called once for each patch found, with the patch as [from, to) of the source, on the
  // thread that found it and outside every lock of the record. Set before the record is shared.
  void on_patch(std::function<void(Stretch)> seen) { on_patch_ = std::move(seen); }

  std::uint64_t size() const override { return inner_->size(); }
  // A read that never asks for a sector known not to read: one that starts in such a sector
  // fails at once with the error it gave, and one that runs into one comes back short. A read
  // that fails finds the patch it met first and serves what read before it. A read that the
  // card answers short goes on a page at a time from where it stopped before anything is
  // searched.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  Result<std::vector<Stretch>> read_around(std::uint64_t offset,
                                           std::span<std::uint8_t> buf) const override;
  // Never asks for a known patch, as read_at, but a read that fails or comes back short is
  // answered as it came: nothing is searched.
  Result<std::size_t> read_once(std::uint64_t offset, std::span<std::uint8_t> buf) const override;

  // As read_at, read_around and read_once, for one reader: with `zeros` a known patch reads as
  // zeros (and so does one found on the way), and the reader's stop and budget of failing reads
  // hold, also while it waits for another reader's search.
  Result<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> buf,
                           PatchReading& reading) const;
  Result<std::vector<Stretch>> read_around(std::uint64_t offset, std::span<std::uint8_t> buf,
                                           PatchReading& reading) const;
  Result<std::size_t> read_once(std::uint64_t offset, std::span<std::uint8_t> buf,
                                PatchReading& reading) const;

  // The known patch that holds offset.
  std::optional<Patch> patch_at(std::uint64_t offset) const;
  // Where the first known patch at or after offset begins; UINT64_MAX when none does.
  std::uint64_t next_patch(std::uint64_t offset) const;
  // Whether any known patch meets [from, to).
  bool meets(std::uint64_t from, std::uint64_t to) const;
  // The error of a read of exactly [offset, offset + len) that failed before and that no search
  // followed up: nobody asks it of the card again.
  std::optional<IoError> failed_before(std::uint64_t offset, std::uint64_t len) const;
  std::vector<Stretch> patches() const;
  // Whether nothing reads from the patch to the source's end, so that nothing past it can be
  // read either: it runs to the end and is longer than a bad tail, or the card does not read
  // just before it. A bad tail is stepped over like any other patch.
  bool is_dead_end(const Patch& patch) const;

  // Reads that brought bytes, for telling whether the source still reads after a failure.
  std::uint64_t good_reads() const { return good_reads_.load(std::memory_order_relaxed); }
  const Source& inner() const { return *inner_; }

 private:
  // What read_clear and find_patch answer when a patch that meets the read is now known, so
  // that the read is asked again in its light.
  static constexpr std::size_t kReadAgain = SIZE_MAX;
  Result<std::size_t> read_clear(std::uint64_t offset, std::span<std::uint8_t> buf,
                                 PatchReading& reading) const;
  // The card answered [offset, offset + got) of a longer read: reads on a page at a time.
  Result<std::size_t> read_on(std::uint64_t offset, std::span<std::uint8_t> buf, std::size_t got,
                              PatchReading& reading) const;
  Result<std::size_t> follow_up(std::uint64_t offset, std::span<std::uint8_t> buf,
                                const IoError& error, PatchReading& reading) const;
  // The read at offset failed, and no known patch explains it: finds the patch it met, and
  // serves what read before it.
  Result<std::size_t> find_patch(std::uint64_t offset, std::span<std::uint8_t> buf,
                                 const IoError& error, PatchReading& reading) const;
  // Waits for the one search at a time, or for the reader's stop.
  Status wait_to_search(const PatchReading& reading) const;
  void add(const Patch& patch) const;
  void report(const Patch& patch) const;
  void note_failed(std::uint64_t offset, std::uint64_t len, const IoError& error) const;

  // A read that failed and that no search followed up.
  struct FailedRead {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    IoError error;
  };
  // The last few of them are kept: a reader that asks one of them again gets its error at once.
  static constexpr std::size_t kMaxFailedReads = 64;

  SharedSource inner_;
  std::function<void(Stretch)> on_patch_;
  mutable std::shared_mutex mutex_;
  // Disjoint patches, by where they begin; two that touch are one.
  mutable std::map<std::uint64_t, Patch> patches_;
  mutable std::deque<FailedRead> failed_reads_;
  mutable std::atomic<bool> any_failed_{false};
  // Held by the one reader looking for a patch, so two never look for the same one at once, and
  // so the patches do not change under a search.
  mutable std::timed_mutex finding_;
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
  Result<std::vector<Stretch>> read_around(std::uint64_t offset,
                                           std::span<std::uint8_t> buf) const override {
    return record_.read_around(offset, buf, reading_);
  }
  Result<std::size_t> read_once(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    return record_.read_once(offset, buf, reading_);
  }

 private:
  const UnreadableSectors& record_;
  PatchReading& reading_;
};

// The record as the scan's own readers see it (its folder walks, volume discovery and checks):
// once the scan is stopped, a read that fails searches for nothing, and one in a search or
// waiting for another reader's ends within a failing read. Safe on several threads: each read
// brings a reading of its own.
class StoppingReader final : public Source {
 public:
  StoppingReader(std::shared_ptr<const UnreadableSectors> record, const ScanFlag& stop)
      : record_(std::move(record)), stop_(stop) {}
  std::uint64_t size() const override { return record_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  Result<std::vector<Stretch>> read_around(std::uint64_t offset,
                                           std::span<std::uint8_t> buf) const override;
  Result<std::size_t> read_once(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  const UnreadableSectors& record() const { return *record_; }

 private:
  PatchReading reading() const;

  std::shared_ptr<const UnreadableSectors> record_;
  const ScanFlag& stop_;
};

// The record the source already is, or a new one laid over it.
std::shared_ptr<const UnreadableSectors> unreadable_sectors_over(const SharedSource& source);

}  // namespace tsn
