// What the whole-scan benchmarks share: an emitter that notes when a scan's passes, checks and
// end happen, and folders of a run's own for its sessions, previews and history.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/scan/app_handle.h"

namespace tsn::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Notes when the passes change, when verdicts arrive and when the scan ends; nothing else is
// kept, so a scan of a large card is not slowed by its own bookkeeping.
class TimingEmitter final : public EventEmitter {
 public:
  // Sees every event first, on the thread that sent it.
  std::function<void(std::string_view name, const std::string& payload)> also;

  void emit(std::string_view name, std::string payload) override {
    const auto now = Clock::now();
    if (also) also(name, payload);
    if (name == "scan-checked") {
      const auto json = nlohmann::json::parse(payload, nullptr, false);
      std::lock_guard lock(mutex_);
      last_checked_ = now;
      if (json.contains("updates")) verdicts_ += json["updates"].size();
      return;
    }
    if (name != "scan-progress" && name != "scan-found") return;
    std::lock_guard lock(mutex_);
    if (name == "scan-found") {
      if (!ended_) last_pass_event_ = now;
      return;
    }
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    const std::string phase = json.value("phase", "");
    if (phase == "deep") {
      if (!deep_started_) deep_started_ = now;
      last_pass_event_ = now;
    } else if (phase == "quick") {
      last_pass_event_ = now;
    } else if (phase == "done" || phase == "stopped" || phase == "error") {
      ended_ = now;
      if (phase == "error") error_ = json.value("error", "");
      changed_.notify_all();
    }
  }

  void wait_for_end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_.has_value(); });
  }

  std::optional<Clock::time_point> deep_started_, ended_, last_checked_;
  Clock::time_point last_pass_event_{};
  std::size_t verdicts_ = 0;
  std::string error_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class BenchFolders final : public AppFolders {
 public:
  explicit BenchFolders(std::filesystem::path root) : root_(std::move(root)) {}
  TextResult<std::filesystem::path> data_dir() const override { return root_ / "data"; }
  TextResult<std::filesystem::path> cache_dir() const override { return root_ / "cache"; }

 private:
  std::filesystem::path root_;
};

// A new folder under the system's temporary one, removed with everything in it at the end,
// so that no earlier run is resumed and nothing of the user's is touched.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string path = (std::filesystem::temp_directory_path() / "tsn-bench-XXXXXX").string();
    if (::mkdtemp(path.data()) != nullptr) path_ = path;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Empty when no folder could be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tsn::bench
