// The per-photo work of an enhancement job: each worker takes the next photo, opens its
// recovered copy, crops, levels, sharpens and saves it, and reports every step.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/found_file.h"
#include "enhance/enhancer.h"
#include "enhance/settings.h"
#include "enhance/sharpen.h"

namespace tsn {

// What the workers of one job share; the job thread owns it and outlives them.
struct JobShared {
  std::uint32_t job = 0;
  const std::vector<FoundFile>& photos;
  const std::map<std::uint64_t, std::string>& paths;  // recovered copies, as at the job's start
  const Settings& settings;
  EnhanceReports& reports;
  const std::atomic<bool>& stop;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> enhanced{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> failed{0};
};

// Takes photos until none is left or the job is stopped.
void enhance_worker(JobShared& shared);

// The reasons a photo is left as it was or could not be enhanced.
inline constexpr std::string_view kRecoverFirst = "Recover this photo first.";
inline constexpr std::string_view kFormatNotEnhanced = "This format can't be enhanced yet";
inline constexpr std::string_view kCouldNotOpen = "Could not open the recovered photo";
inline constexpr std::string_view kNothingToImprove = "Nothing to improve";
// A photo too large for the memory its levels or sharpening need: nothing was being saved.
inline constexpr std::string_view kNotEnoughMemory = "Not enough memory to enhance this photo.";

// The reason a photo failed when its levels or its sharpening could not be done.
std::string enhance_failure_reason(const ImageError& error);

}  // namespace tsn
