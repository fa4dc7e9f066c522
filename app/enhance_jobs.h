// The enhancement commands' side of the shell: reading a job's settings as the interface sends
// them, and starting a job on found photos of an open scan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/json/strict_json.h"
#include "app/scan/app_handle.h"
#include "app/scan/app_state.h"
#include "app/scan/recovery.h"
#include "enhance/enhancer.h"
#include "enhance/settings.h"

namespace tsn {

// The settings of enhance_start, as an object (keys in any order, others ignored, "ops"
// required) or as an array of one to four values in the order ops, scale, strength, folder.
// The error is the reader's reason, as the argument error quotes it.
TextResult<Settings> parse_enhance_settings(const nlohmann::ordered_json& value,
                                            std::span<const strict_json::RepeatedKey> repeated);

// The "enhance-progress" payload: every value of the step, unset ones left out except the tile,
// which is written as null; texts that are not UTF-8 have their bad bytes replaced.
std::string enhance_progress_json(const EnhanceProgress& progress);
// The "enhance-finished" payload.
std::string enhance_finished_json(const EnhanceFinished& finished);

// A job's reports sent to the interface as those two events.
std::shared_ptr<EnhanceReports> enhance_events(std::shared_ptr<EventEmitter> events);

inline constexpr std::string_view kRestoreNotYet = "Restore with AI is not available yet.";

// Checks, registers and starts a job; answers its id. A folder on the drive the scan reads is
// refused before anything is created; the photos are the scan's found files for the ids, in
// their order, ids it does not know left out.
TextResult<std::uint32_t> start_enhance_job(const AppHandle& app, AppState& state,
                                            const std::shared_ptr<Enhancer>& enhancer,
                                            std::uint32_t scan_id,
                                            const std::vector<std::uint64_t>& file_ids,
                                            Settings settings, const DrivesOf& drives_of);

}  // namespace tsn
