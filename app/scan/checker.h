// The background condition checker of one scan: every found file that is still unchecked is
// verified through the scan's source (and, for the photos the engine cannot decode, the image
// tool), the verdict stored in the scan and sent in scan-checked batches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/scan/app_handle.h"
#include "app/scan/id_channel.h"
#include "app/scan/scan.h"
#include "engine/source.h"

namespace tsn {

// The thread body; ends when the channel is closed and drained. The ids are checked on
// check_worker_count(app) workers that take them from the channel themselves, and the verdicts
// stored and sent as they finish; while the scan is paused or once it is stopped no check
// starts, and after a stop each worker leaves at the next ids it takes. Returns only when no
// worker uses the scan or the source any more; pending verdicts always go out in one last
// scan-checked.
void run_condition_checks(std::shared_ptr<IdChannel> ids, AppHandle app, std::shared_ptr<Scan> scan,
                          SharedSource source);

// The number of checks run at once for `app`: its check_workers, or one per core less one.
unsigned check_worker_count(const AppHandle& app);

// Checks each file on `workers` threads as a scan's checker does, without storing or sending
// anything; the verdicts in the files' order, none where no check could tell.
std::vector<std::optional<Condition>> check_files(const AppHandle& app, const Source& source,
                                                  const std::vector<FoundFile>& files,
                                                  unsigned workers);

// Sends {"scan_id":…,"updates":[[id,"intact"],…]} and empties the list.
void emit_scan_checked(const AppHandle& app, std::uint32_t scan_id,
                       std::vector<std::pair<std::uint64_t, Condition>>& updates);

}  // namespace tsn
