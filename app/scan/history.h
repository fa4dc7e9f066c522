// The history of past recoveries: "history.json" in the application's data folder, newest
// first, at most 200 entries. Reading and writing it never fails the operation that does it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan/app_handle.h"

namespace tsn {

struct PastRecovery {
  std::uint64_t at = 0;  // Unix seconds when the recovery ended
  std::string source;    // the recovered scan's name
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t damaged = 0;
  std::string dest;  // the destination as given to the recovery
  friend bool operator==(const PastRecovery&, const PastRecovery&) = default;
};

inline constexpr std::size_t MAX_PAST_RECOVERIES = 200;
// A larger file is no history the program wrote: 200 entries take some 25 KB, and even with
// both texts at their longest and every character escaped they are cut to fit.
inline constexpr std::size_t kHistoryMaxBytes = 1 << 20;
// The longest path the system opens (PATH_MAX): every real destination and every drive or
// image name stays whole; a longer text is cut at a character boundary.
inline constexpr std::size_t kHistoryMaxText = 4096;
inline constexpr std::string_view kHistoryFile = "history.json";

// <data folder>/history.json, or none when the data folder is unknown.
std::optional<std::filesystem::path> history_path(const AppHandle& app);

// The stored entries in file order, at most the 200 newest, each text cut to
// kHistoryMaxText bytes. A missing, unreadable or malformed file (one bad entry is enough) is
// an empty history, and so is one over kHistoryMaxBytes.
std::vector<PastRecovery> load_past_recoveries(const AppHandle& app);
std::vector<PastRecovery> parse_past_recoveries(std::string_view text);

// Compact JSON: [{"at":…,"source":…,"files":…,"bytes":…,"damaged":…,"dest":…},…].
std::string write_past_recoveries(const std::vector<PastRecovery>& entries);

// Puts the entry first and rewrites the file, dropping entries past the 200th and, should the
// texts be long, the oldest that would take the file past kHistoryMaxBytes. The new text
// is written beside the file and renamed over it, so a crash or a full disk leaves the old
// history whole. Failures are ignored.
void record_past_recovery(const AppHandle& app, PastRecovery entry);

}  // namespace tsn
