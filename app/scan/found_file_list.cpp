#include "app/scan/found_file_list.h"

#include <algorithm>
#include <utility>

namespace tsn {

void FoundFileList::push_back(FoundFile file) {
  if (size_ % kBlock == 0) blocks_.emplace_back().reserve(kBlock);
  blocks_.back().push_back(std::move(file));
  size_ += 1;
}

std::vector<FoundFile> FoundFileList::copy() const {
  std::vector<FoundFile> out;
  out.reserve(size_);
  for (const auto& block : blocks_) out.insert(out.end(), block.begin(), block.end());
  return out;
}

void FoundFileIndex::set(std::uint64_t id, std::size_t pos) {
  // The array grows only for ids near the number of records, so a far id costs no memory.
  constexpr std::uint64_t kSlack = 4096;
  if (id >= near_.size() && id <= 2 * static_cast<std::uint64_t>(pos) + kSlack) {
    near_.resize(std::max<std::size_t>(static_cast<std::size_t>(id) + 1, 2 * near_.size()), 0);
  }
  if (id < near_.size()) {
    near_[id] = pos + 1;
  } else {
    far_[id] = pos;
  }
}

std::optional<std::size_t> FoundFileIndex::find(std::uint64_t id) const {
  // An id stored far and later again near, once the array reached it, is found near first.
  if (id < near_.size() && near_[id] != 0) return near_[id] - 1;
  auto it = far_.find(id);
  if (it == far_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tsn
