/*
 * Keeps each scan's recovered copy paths by file id, with one mutex guarding every read and write.
 */
#include "app/scan/enhancer.h"

#include <utility>

namespace tsn {

void Enhancer::remember_recovered(std::uint32_t scan_id, std::uint64_t file_id, std::string path) {
  std::lock_guard lock(recovered_mutex_);
  // operator[] creates the scan's map on first use; a repeated file id replaces its path.
  recovered_[scan_id][file_id] = std::move(path);
}

std::map<std::uint64_t, std::string> Enhancer::recovered_paths(std::uint32_t scan_id) const {
  std::lock_guard lock(recovered_mutex_);
  auto it = recovered_.find(scan_id);
  if (it == recovered_.end()) return {};
  return it->second;
}

}  // namespace tsn
