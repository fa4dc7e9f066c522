// The application's shared state: the open scans by id.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "app/scan/scan.h"
#include "base/expected.h"

namespace tsn {

struct AppState {
  std::mutex scans_mutex;
  std::map<std::uint32_t, std::shared_ptr<Scan>> scans;
  std::atomic<std::uint32_t> next_scan_id{0};
};

inline constexpr const char* kScanNotOpen = "That scan is no longer open.";

TextResult<std::shared_ptr<Scan>> find_scan(AppState& state, std::uint32_t scan_id);

}  // namespace tsn
