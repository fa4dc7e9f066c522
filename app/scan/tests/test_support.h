// Pieces shared by the scan service's tests: fixed folders, a clock the test moves by hand, and
// the samples of the image tool; the recording emitter and temporary folders are every test's.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/scan/app_handle.h"
#include "testing/passes.h"
#include "testing/run.h"
#include "testing/samples.h"
#include "testing/scan/recording_emitter.h"
#include "testing/temp_dir.h"

namespace tsn::testing {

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
    readings_.count();
    return SteadyClock::time_point(std::chrono::nanoseconds(ns));
  }
  // Each reading is a look its user took at the time: waiting for more of them shows that
  // user went by the clock as it stands.
  Passes& readings() { return readings_; }
  void advance(std::chrono::milliseconds by) { now_ns_ += std::chrono::nanoseconds(by).count(); }
  std::function<SteadyClock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> now_ns_{1'000'000'000'000};
  std::int64_t step_ns_;
  Passes readings_;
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

// A copy of the kept FAT32 test card at `to`, for a test that may change it.
inline bool copy_of_card(const std::filesystem::path& to) {
  const std::filesystem::path card = fat_image("fat32");
  std::error_code ec;
  return !card.empty() && std::filesystem::copy_file(
                              card, to, std::filesystem::copy_options::overwrite_existing, ec);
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

// Test suites that use the HEIC, AVIF and DNG samples (good and cut short), made once into the
// build tree (testing/samples.h).
class ImageToolSamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(image_tool_samples().empty()) << "make deps?"; }
  static std::filesystem::path sample(const std::string& name) {
    return image_tool_samples() / name;
  }
};

}  // namespace tsn::testing
