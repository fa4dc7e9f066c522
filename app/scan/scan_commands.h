// The commands that start, pause and stop scans.
#pragma once

#include <cstdint>
#include <variant>

#include "app/scan/app_handle.h"
#include "app/scan/app_state.h"
#include "app/scan/target.h"

namespace tsn {

// Registers a new scan under the next id, starts its detached scan thread and answers the id.
// Every later failure arrives as the scan's last scan-progress.
std::uint32_t start_scan(AppState& state, const AppHandle& app, ScanTarget target);

// Both answer null (monostate) or "That scan is no longer open.".
TextResult<std::monostate> set_paused(AppState& state, std::uint32_t scan_id, bool paused);
TextResult<std::monostate> stop_scan(AppState& state, std::uint32_t scan_id);

}  // namespace tsn
