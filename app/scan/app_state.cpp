/*
 * Looks up an open scan by id under the scans lock; the returned pointer keeps the scan alive
 * after its removal.
 */
#include "app/scan/app_state.h"

namespace tsn {

TextResult<std::shared_ptr<Scan>> find_scan(AppState& state, std::uint32_t scan_id) {
  std::lock_guard lock(state.scans_mutex);
  auto it = state.scans.find(scan_id);
  if (it == state.scans.end()) return TextResult<std::shared_ptr<Scan>>::failure(kScanNotOpen);
  return it->second;
}

}  // namespace tsn
