#include "engine/internal/pass_memory.h"

#include <algorithm>
#include <iterator>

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

void ClaimedStructure::claim(std::uint64_t file_end, std::vector<Stretch> stretches) {
  if (stretches.empty()) return;
  std::sort(stretches.begin(), stretches.end(),
            [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
  for (std::size_t i = 1; i < stretches.size(); ++i) {
    stretches[i].to = std::max(stretches[i].to, stretches[i - 1].to);
  }
  files_.push_back({file_end, std::move(stretches)});
}

void ClaimedStructure::leave(std::uint64_t at) {
  std::erase_if(files_, [&](const File& file) { return file.end <= at; });
}

bool ClaimedStructure::holds(std::uint64_t at) const {
  return std::any_of(files_.begin(), files_.end(), [&](const File& file) {
    const auto after =
        std::upper_bound(file.stretches.begin(), file.stretches.end(), at,
                         [](std::uint64_t x, const Stretch& s) { return x < s.from; });
    return after != file.stretches.begin() && std::prev(after)->to > at;
  });
}

}  // namespace tsn
