/*
 * Starts, pauses and stops the scans held in AppState. start_scan takes the next id, registers a
 * shared Scan under the registry lock, then moves the target and the scan into a detached thread
 * running scan_thread_main. set_paused and stop_scan only look the scan up by id and set its
 * flags, for the scan thread to read.
 */
#include "app/scan/scan_commands.h"

#include <utility>

#include "app/scan/internal/runner.h"
#include "base/thread.h"

namespace tsn {

std::uint32_t start_scan(AppState& state, const AppHandle& app, ScanTarget target) {
  // fetch_add answers the value before the add, so ids start at 1: the first call sees 0 and
  // answers 1.
  const std::uint32_t id = state.next_scan_id.fetch_add(1) + 1;
  std::optional<std::string> bsd;
  if (target.type == ScanTarget::Type::Device) bsd = target.bsd;
  auto scan = std::make_shared<Scan>(id, scan_display_name(target), std::move(bsd), app.now());
  {
    // The scan is in the registry before its thread starts, so find_scan already knows the id that
    // is answered.
    std::lock_guard lock(state.scans_mutex);
    state.scans.emplace(id, scan);
  }
  start_detached_service_thread(
      [app, target = std::move(target), scan = std::move(scan)]() mutable {
        scan_thread_main(std::move(app), std::move(target), std::move(scan));
      });
  return id;
}

TextResult<std::monostate> set_paused(AppState& state, std::uint32_t scan_id, bool paused) {
  auto scan = find_scan(state, scan_id);
  if (!scan) return TextResult<std::monostate>::failure(scan.error());
  scan.value()->paused.store(paused, std::memory_order_relaxed);
  return std::monostate{};
}

TextResult<std::monostate> stop_scan(AppState& state, std::uint32_t scan_id) {
  auto scan = find_scan(state, scan_id);
  if (!scan) return TextResult<std::monostate>::failure(scan.error());
  scan.value()->stopped.store(true, std::memory_order_relaxed);
  scan.value()->paused.store(false, std::memory_order_relaxed);
  return std::monostate{};
}

}  // namespace tsn
