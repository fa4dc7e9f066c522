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
  if (it == links_.end() || it->second.end > end) return nullptr;
  return &it->second;
}

void ChainMemo::learn(const ChainVisit& stopped, std::uint64_t end) {
  for (const ChainVisit& v : path_) {
    if (v.at >= stopped.at) continue;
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
  std::nth_element(at.begin(), keep, at.end());
  const std::uint64_t cut = *keep;
  std::erase_if(links_, [&](const auto& link) { return link.first >= cut; });
}

void ClaimedStructure::enter(std::uint64_t end, std::vector<std::uint64_t> structure) {
  if (full()) return;
  std::sort(structure.begin(), structure.end());
  files_.push_back({end, std::move(structure)});
}

void ClaimedStructure::leave(std::uint64_t at) {
  std::erase_if(files_, [&](const File& file) { return file.end <= at; });
}

bool ClaimedStructure::holds(std::uint64_t at) const {
  return std::any_of(files_.begin(), files_.end(), [&](const File& file) {
    return std::binary_search(file.structure.begin(), file.structure.end(), at);
  });
}

}  // namespace tsn
