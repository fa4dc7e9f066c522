/*
 * Keeps memory for one pass. ChainMemo remembers where earlier walks went from each checkpoint:
 * begin starts a walk, visit logs each checkpoint and returns a link learnt earlier, and learn
 * turns the logged checkpoints into links to where the walk stopped. ClaimedStructure follows the
 * files the pass is inside. enter adds a file, leave moves the position, and count splits the held
 * files into those still vouched for (depth) and tails. take_tail limits how many overlapping
 * tails are accepted.
 */
#include "engine/internal/pass_memory.h"

#include <algorithm>

namespace tsn {

void ChainMemo::begin(std::uint64_t start) {
  floor_ = start;
  path_.clear();
}

const ChainLink* ChainMemo::visit(const ChainVisit& visit, std::uint64_t end) {
  // A walk of hostile data may pass more checkpoints than are kept; its first ones are those
  // the next candidates reach.
  if (path_.size() < kMaxLinks) path_.push_back(visit);
  const auto it = links_.find(visit.at);
  // A link is only reused if it was learnt with an end no further than the caller's end.
  if (it == links_.end() || it->second.end > end) return nullptr;
  return &it->second;
}

void ChainMemo::learn(const ChainVisit& stopped, std::uint64_t end) {
  for (const ChainVisit& v : path_) {
    if (v.at >= stopped.at) continue;
    // Links record how far the stop lies from each checkpoint. For example, a checkpoint reached
    // at 10 steps with the stop at 25 steps records 15 steps.
    links_[v.at] = ChainLink{stopped.at, end, stopped.steps - v.steps, stopped.scans - v.scans};
  }
  path_.clear();
  if (links_.size() > kMaxLinks) trim();
}

// Drops the links behind the pass and, if that is not enough, the half furthest ahead: later
// candidates meet the earlier walks near their own start first.
void ChainMemo::trim() {
  std::erase_if(links_, [&](const auto& link) { return link.first < floor_; });
  if (links_.size() <= kMaxLinks / 2) return;
  std::vector<std::uint64_t> at;
  at.reserve(links_.size());
  for (const auto& link : links_) at.push_back(link.first);
  const auto keep = at.begin() + kMaxLinks / 2;
  // Keys are unique, so exactly kMaxLinks / 2 links, the nearest ones, remain below cut.
  std::nth_element(at.begin(), keep, at.end());
  const std::uint64_t cut = *keep;
  std::erase_if(links_, [&](const auto& link) { return link.first >= cut; });
}

bool ClaimedStructure::take_tail(std::uint64_t at, std::uint64_t end) {
  return end - at < kTailSpacing ? take_short(at, end) : take_long(at, end);
}

bool ClaimedStructure::take_long(std::uint64_t at, std::uint64_t end) {
  // Once a run of long tails reaches kTakenInRun, a new tail is only accepted if it starts at or
  // past the run's furthest end.
  const bool in_run = last_long_ && at - *last_long_ < kTailSpacing;
  const bool taken = !in_run || long_run_ < kTakenInRun || at >= long_run_end_;
  long_run_ = in_run ? std::min(long_run_ + 1, kTakenInRun) : 1;
  long_run_end_ = in_run ? std::max(long_run_end_, end) : end;
  last_long_ = at;
  return taken;
}

bool ClaimedStructure::take_short(std::uint64_t at, std::uint64_t end) {
  const bool overlaps = at < last_short_end_;
  // Capped so the counter cannot grow without bound.
  short_run_ = overlaps ? std::min(short_run_ + 1, kTakenInRun + 1) : 1;
  last_short_end_ = end;
  const bool taken =
      (overlaps && short_run_ <= kTakenInRun) || tails_ < kMaxTails || at >= short_end_;
  if (taken) short_end_ = end;
  return taken;
}

void ClaimedStructure::enter(std::uint64_t vouched, std::uint64_t end,
                             std::vector<std::uint64_t> structure) {
  if (full() || end <= at_) return;
  if (files_.size() >= kMaxHeld) {
    // The oldest tail goes: the pass is past all that its structure names.
    const auto oldest = std::find_if(files_.begin(), files_.end(),
                                     [&](const File& file) { return file.vouched <= at_; });
    // If every held file is still vouched for, there is nothing to evict, so the new file is
    // dropped.
    if (oldest == files_.end()) return;
    files_.erase(oldest);
  }
  // Sorted so that holds can use binary_search.
  std::sort(structure.begin(), structure.end());
  files_.push_back({std::min(vouched, end), end, std::move(structure)});
  count();
}

void ClaimedStructure::leave(std::uint64_t at) {
  at_ = std::max(at_, at);
  // next_change_ is the earliest position at which the counts could change, so leave skips the
  // recount until the pass reaches it.
  if (at_ < next_change_) return;
  std::erase_if(files_, [&](const File& file) { return file.end <= at_; });
  count();
}

void ClaimedStructure::count() {
  depth_ = 0;
  tails_ = 0;
  next_change_ = UINT64_MAX;
  for (const File& file : files_) {
    const bool proven = file.vouched > at_;
    ++(proven ? depth_ : tails_);
    // A vouched file becomes a tail once the pass passes its vouched end, and a tail goes once the
    // pass passes its end.
    next_change_ = std::min(next_change_, proven ? file.vouched : file.end);
  }
}

bool ClaimedStructure::holds(std::uint64_t at) const {
  return std::any_of(files_.begin(), files_.end(), [&](const File& file) {
    return std::binary_search(file.structure.begin(), file.structure.end(), at);
  });
}

}  // namespace tsn
