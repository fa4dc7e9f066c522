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
  const EnhanceEmit& emit;
  const std::atomic<bool>& stop;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> enhanced{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> failed{0};
};

// Takes photos until none is left or the job is stopped.
void enhance_worker(JobShared& shared);

struct EnhanceTile {
  std::uint32_t col = 0;
  std::uint32_t row = 0;
  std::optional<std::string> data_url;
};

// One "enhance-progress" payload; unset values are left out of the JSON, except the tile,
// which is written as null.
struct EnhanceProgress {
  std::uint32_t job = 0;
  std::uint64_t file_id = 0;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string state;  // "working", "done", "skipped" or "failed"
  std::uint32_t tiles_done = 0;
  std::optional<EnhanceTile> tile;
  std::optional<std::string> stage_url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> before_url;
  std::optional<std::string> result_url;
  std::optional<std::string> path;
  std::optional<std::string> reason;
};

std::string enhance_progress_json(const EnhanceProgress& progress);

struct EnhanceFinished {
  std::uint32_t job = 0;
  std::uint64_t enhanced = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  bool stopped = false;
};

std::string enhance_finished_json(const EnhanceFinished& finished);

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
