// Pieces shared by the scan service's tests: a recording event emitter, fixed folders, a clock
// the test moves by hand, and a fresh temporary folder per test.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/scan/app_handle.h"

namespace tsn::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class RecordingEmitter final : public EventEmitter {
 public:
  // Called on the emitting thread after each event is recorded; set before a scan starts.
  std::function<void(const RecordedEvent&)> on_event;

  void emit(std::string_view name, std::string payload) override {
    RecordedEvent event{std::string(name), std::move(payload)};
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    if (on_event) on_event(event);
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits (bounded) until a scan-progress with a final phase has arrived.
  bool wait_for_final(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name != "scan-progress") continue;
        const auto phase = nlohmann::json::parse(e.payload)["phase"];
        if (phase == "done" || phase == "stopped" || phase == "error") return true;
      }
      return false;
    });
  }

  // Waits (bounded) until pred holds for the events so far.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(events_); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

class FixedFolders final : public AppFolders {
 public:
  FixedFolders(std::filesystem::path data, std::filesystem::path cache)
      : data_(std::move(data)), cache_(std::move(cache)) {}
  TextResult<std::filesystem::path> data_dir() const override {
    if (data_.empty()) return TextResult<std::filesystem::path>::failure("no data folder");
    return data_;
  }
  TextResult<std::filesystem::path> cache_dir() const override {
    if (cache_.empty()) return TextResult<std::filesystem::path>::failure("no cache folder");
    return cache_;
  }

 private:
  std::filesystem::path data_, cache_;
};

// Moves only when told to, or by a fixed step on every reading.
class ManualClock {
 public:
  explicit ManualClock(std::chrono::milliseconds step = std::chrono::milliseconds(0))
      : step_ns_(std::chrono::nanoseconds(step).count()) {}
  SteadyClock::time_point now() {
    const auto ns = now_ns_.fetch_add(step_ns_);
    return SteadyClock::time_point(std::chrono::nanoseconds(ns));
  }
  void advance(std::chrono::milliseconds by) { now_ns_ += std::chrono::nanoseconds(by).count(); }
  std::function<SteadyClock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> now_ns_{1'000'000'000'000};
  std::int64_t step_ns_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tsn-scan-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sends the handle's events to a new recording emitter, answered here, and keeps its folders
// in the test's own data and cache folders.
inline std::shared_ptr<RecordingEmitter> record_events(AppHandle& app, const TempDir& data,
                                                       const TempDir& cache) {
  auto events = std::make_shared<RecordingEmitter>();
  app.events = events;
  app.folders = std::make_shared<FixedFolders>(data.path(), cache.path());
  return events;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a program (no shell) and answers whether it exited with status 0.
inline bool run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::filesystem::path source_dir() {
  return TSN_SOURCE_DIR;
}

// Writes an executable script, standing in for the image tool.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          std::string_view body) {
  write_text(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Test suites that use the HEIC, AVIF and DNG samples (good and cut short), made once per
// suite by tools/fixtures/make_imgtool_samples.py.
class ImageToolSamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    samples_ = new TempDir;
    ASSERT_TRUE(
        run_command({"python3", (source_dir() / "tools/fixtures/make_imgtool_samples.py").string(),
                     samples_->path().string()}));
  }
  static void TearDownTestSuite() {
    delete samples_;
    samples_ = nullptr;
  }
  static std::filesystem::path sample(const std::string& name) { return samples_->path() / name; }

 private:
  static inline TempDir* samples_ = nullptr;
};

}  // namespace tsn::testing
