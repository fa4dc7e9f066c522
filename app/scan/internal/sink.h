// The engine's event sink for one scan and the two events it makes of what the engine
// reports: scan-progress (phase, position, rate, first volume) and scan-found (batches of
// found files), each at most once per 150 ms so a fast scan cannot flood the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/scan/app_handle.h"
#include "app/scan/id_channel.h"
#include "app/scan/scan.h"
#include "engine/found_file.h"
#include "engine/source.h"

namespace tsn {

inline constexpr std::chrono::milliseconds kEventInterval{150};
inline constexpr std::chrono::seconds kSessionSaveInterval{5};
// Saves start at least this many times their own length apart.
inline constexpr int kSaveCostShare = 5;

// One scan's progress as the interface sees it; owned by the scan thread.
struct ScanProgress {
  ScanProgress(std::shared_ptr<Scan> scan, AppHandle app);

  std::string phase = "quick";
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool has_base = false;
  std::uint64_t base_done = 0;
  SteadyClock::time_point phase_started;
  SteadyClock::time_point last_emit;
  bool resumed = false;
  std::shared_ptr<Scan> scan;
  AppHandle app;

  // A new phase: its clock restarts and its rate counts from its own first report.
  void start_phase(std::string name, std::uint64_t new_total);
};

// Found files waiting for the next scan-found, kept as the text they are sent as: a card of
// many small files yields thousands between two events, and the text is all the event needs.
class FoundBatch {
 public:
  void add(const FoundFile& file);
  bool empty() const { return count_ == 0; }
  // The scan-found payload of every file added, in order; leaves the batch empty.
  std::string take_payload(std::uint32_t scan_id);

 private:
  // The files' JSON objects, joined by commas.
  std::string files_;
  std::size_t count_ = 0;
};

struct SessionKey {
  std::uint32_t serial = 0;
  std::filesystem::path path;
};

// The sink's state, built by the runner and lent to every call on the scan thread.
struct ScanSink {
  std::shared_ptr<Scan> scan;
  ScanProgress* progress = nullptr;
  SharedSource source;
  AppHandle app;
  FoundBatch batch;
  bool deep_started = false;
  std::optional<SessionKey> session;
  SteadyClock::time_point last_save;
  SteadyClock::duration last_save_took{};
  SteadyClock::time_point last_batch;
  std::uint64_t source_size = 0;
  std::shared_ptr<IdChannel> ids;
  // The deep-pass position the run resumed from; no save ever records less, so a run that
  // ends before its first report cannot wipe out a saved position.
  std::uint64_t resumed_from = 0;

  // The position a session saved now should hold.
  std::uint64_t session_position(std::uint64_t reported) const {
    return reported > resumed_from ? reported : resumed_from;
  }
};

void on_scan_event(ScanSink& sink, ScanEvent event);

// Sends one scan-progress from the current state (error only for phase "error").
void emit_scan_progress(ScanProgress& progress, const std::optional<std::string>& error);

// Sends the batch as one scan-found and leaves it empty; nothing when it is empty.
void emit_scan_found(const AppHandle& app, const Scan& scan, FoundBatch& batch);

}  // namespace tsn
