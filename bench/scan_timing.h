// What the whole-scan benchmarks share: an emitter that notes when a scan's passes, checks and
// end happen, folders of a run's own for its sessions, previews and history, the card image
// with its plain read, and runs in a child process of their own for a peak of memory.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/scan/app_handle.h"
#include "bench/card_images.h"
#include "engine/found_file.h"
#include "engine/source.h"

namespace tsn::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs this program again with `args` in a child process started afresh, so that nothing of
// this process counts, and answers the child's peak resident memory in MB; nothing when it
// failed.
inline std::optional<double> child_peak_mb(std::vector<std::string> args) {
  std::fflush(stdout);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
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

// The scan service's handle for one run: its events, folders of the run's own under `root` and
// the image tool this build made.
inline AppHandle bench_app(std::shared_ptr<EventEmitter> events, const std::filesystem::path& root,
                           std::string image_tool, unsigned check_workers = 0) {
  AppHandle app;
  app.events = std::move(events);
  app.folders = std::make_shared<BenchFolders>(root);
  app.image_tool.program = std::move(image_tool);
  app.check_workers = check_workers;
  return app;
}

// "3 damaged, 12 intact": the found files counted by condition, or by extension.
inline std::string count_by(const std::vector<FoundFile>& files, bool by_condition) {
  std::map<std::string, std::size_t> counts;
  for (const auto& f : files) {
    ++counts[by_condition ? std::string(condition_name(f.condition)) : f.ext];
  }
  std::string out;
  for (const auto& [name, n] : counts) {
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, name);
  }
  return out;
}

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
