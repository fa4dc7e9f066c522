// The JSON form of past recoveries, the history file they come from, and safe file names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call.h"

namespace tsn {

struct PastRecovery {
  std::uint64_t at = 0;
  std::string source;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t damaged = 0;
  std::string dest;
  friend bool operator==(const PastRecovery&, const PastRecovery&) = default;
};

inline constexpr std::string_view kHistoryFile = "history.json";

// The stored history of the data folder, newest first. Anything wrong with the file (missing,
// unreadable, malformed, one bad entry) gives an empty history: it never fails.
std::vector<PastRecovery> load_past_recoveries(
    const std::optional<std::filesystem::path>& data_dir);
std::vector<PastRecovery> parse_past_recoveries(std::string_view text);
std::string write_past_recoveries(const std::vector<PastRecovery>& entries);

// Any text as one safe file name (control characters, "/", ":" and "\" become "_").
std::string sanitize_file_name(std::string_view name);

}  // namespace tsn
