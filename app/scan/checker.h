// The background condition checker of one scan: every found file that is still unchecked is
// verified through the scan's source (and, for the photos the engine cannot decode, the image
// tool), the verdict stored in the scan and sent in scan-checked batches.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "app/scan/app_handle.h"
#include "app/scan/id_channel.h"
#include "app/scan/registry.h"
#include "engine/source.h"

namespace tsn {

// The thread body; ends when the channel is closed and drained, or at the first id taken
// after a stop. Pending verdicts always go out in one last scan-checked.
void run_condition_checks(std::shared_ptr<IdChannel> ids, AppHandle app, std::shared_ptr<Scan> scan,
                          SharedSource source);

// Sends {"scan_id":…,"updates":[[id,"intact"],…]} and empties the list.
void emit_scan_checked(const AppHandle& app, std::uint32_t scan_id,
                       std::vector<std::pair<std::uint64_t, Condition>>& updates);

}  // namespace tsn
