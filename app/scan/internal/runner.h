// The body of a scan's own thread: opens the disk image or drive, starts the condition
// checker, resumes a saved session of the same card, runs the engine with the event sink, and
// ends with exactly one last scan-progress ("done", "stopped" or "error").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/scan/app_handle.h"
#include "app/scan/internal/sink.h"
#include "app/scan/scan.h"
#include "app/scan/target.h"
#include "base/io_error.h"
#include "engine/unreadable_sectors.h"
#include "platform/machine.h"

namespace tsn {

// The record of unreadable sectors a scan reads its opened source through. Each patch it finds
// marks damaged the scan's listed files that hold any of it, and tells the interface.
std::shared_ptr<const UnreadableSectors> lay_unreadable_sectors(const AppHandle& app,
                                                                const std::shared_ptr<Scan>& scan,
                                                                SharedSource opened);

void scan_thread_main(AppHandle app, ScanTarget target, std::shared_ptr<Scan> scan);

// Success, or the text the scan ends with.
TextResult<std::monostate> run_scan(const AppHandle& app, const std::shared_ptr<Scan>& scan,
                                    const ScanTarget& target, ScanProgress& progress);

// The text a scan ends with when the engine fails with a read error. A drive whose card was
// pulled is told apart from a failing one, which the user must stop using.
std::string engine_failure_text(const Machine& machine, const ScanTarget& target,
                                const IoError& error);

}  // namespace tsn
