// A whole shell handle with fake desktop services, its events recorded and its folders under a
// temporary folder, and a responder that records every answer.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "testing/scan/recording_emitter.h"
#include "testing/temp_dir.h"

namespace tsn::testing {

// The scan service's view of the same folders as the shell's.
class FolderPair final : public AppFolders {
 public:
  explicit FolderPair(ShellFolders folders) : folders_(std::move(folders)) {}
  TextResult<std::filesystem::path> data_dir() const override { return known(folders_.data); }
  TextResult<std::filesystem::path> cache_dir() const override { return known(folders_.cache); }

 private:
  static TextResult<std::filesystem::path> known(const std::optional<std::filesystem::path>& p) {
    if (!p) return TextResult<std::filesystem::path>::failure("no folder");
    return *p;
  }
  ShellFolders folders_;
};

struct FakeOpener : Opener {
  bool open_ok = true;
  std::optional<std::string> reveal_error;
  // When set, reveals wait here until the test answers them, as a file manager that is slow
  // to answer would.
  bool hold_reveals = false;
  std::vector<Revealed> held_reveals;
  std::vector<std::string> opened, revealed;
  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return open_ok;
  }
  void reveal(const std::string& path, Revealed done) override {
    revealed.push_back(path);
    if (hold_reveals) {
      held_reveals.push_back(std::move(done));
      return;
    }
    done(reveal_error);
  }
};

struct FakeDialogs : Dialogs {
  std::vector<Json> asked;
  Json answer = nullptr;
  void open(const Json& options, Reply reply) override {
    asked.push_back(options);
    reply.send(Answer::value(answer));
  }
};

// Collects the answers of calls, from any thread.
class Answers {
 public:
  Reply reply_for(int id) {
    return Reply([this, id](Answer answer) {
      std::lock_guard lock(mutex_);
      got_.emplace_back(id, std::move(answer));
      changed_.notify_all();
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }
  // Waits (bounded) until n answers have arrived.
  std::vector<std::pair<int, Answer>> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testing::kHangLimit, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, Answer>> got_;
};

struct TestApp {
  TempDir home;
  AppConfig config = generate_config().value();
  AppState state;
  std::shared_ptr<Enhancer> enhancer = std::make_shared<Enhancer>();
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  FakeOpener opener;
  FakeDialogs dialogs;
  TaskRuntime runtime{4};
  ShellFolders folders{home.path() / "data", home.path() / "cache"};
  ShellHandle handle{config, folders, state, runtime, scan_app(), opener, dialogs};
  Answers answers;
  int next_id = 0;

  TestApp() {
    // No test reaches the maker's site: the update feed is asked of a port where nothing
    // listens, unless a test serves one.
    config.site_base = "https://127.0.0.1:9";
    handle.folder_env = [this] {
      FolderEnv env;
      env.home = home.path();
      env.user = "bob";
      env.computer_name = "Computer";
      env.free_space = [](const std::filesystem::path&) {
        return std::optional<std::uint64_t>(245'000'000'000);
      };
      return env;
    };
    handle.pictures_folder = [this] { return std::optional(home.path() / "Pictures"); };
    handle.enhancer = enhancer;
    // A card and this computer's own drive; no folder is on either unless a test says so.
    handle.drives.list_disks = [] {
      return std::vector<SourceInfo>{
          {"mmcblk0", "EOS_DIGITAL", SourceKind::SdCard,
           "SD card \u00b7 FAT32 \u00b7 Built-in reader", 31'914'983'424, 1'910'789'120,
           Chance::High, false},
          {"nvme0n1", "Computer", SourceKind::ThisMac, "Internal SSD \u00b7 ext4", 500'000'000'000,
           std::nullopt, Chance::Low, true}};
    };
    handle.drives.device_for_path = [](std::string_view) { return std::optional<std::string>(); };
    handle.drives.disks_for_path = [](std::string_view) { return std::vector<std::string>(); };
    handle.drives.disks_for_descriptor = [](int) {
      return std::optional<std::vector<std::string>>(std::vector<std::string>());
    };
    handle.drives.mount_point_for_path = [](std::string_view) {
      return std::optional<std::string>();
    };
  }

  // Sends one call the way the shell does and waits for its one answer.
  Answer call(std::string cmd, Json args = Json::object(), std::string_view window = "main") {
    const int id = next_id++;
    route_call(handle, window,
               Call{std::move(cmd), CallArgs(std::move(args)), answers.reply_for(id)});
    auto got = answers.wait(static_cast<std::size_t>(id) + 1);
    for (auto& [got_id, answer] : got) {
      if (got_id == id) return answer;
    }
    return Answer::error("no answer");
  }

  AppHandle scan_app() {
    AppHandle app;
    app.events = events;
    app.folders = std::make_shared<FolderPair>(folders);
    return app;
  }

  // An open scan with no thread behind it, as the registry holds one.
  std::shared_ptr<Scan> add_scan(std::uint32_t id, std::string name) {
    auto scan = std::make_shared<Scan>(id, std::move(name), std::nullopt, SteadyClock::now());
    std::lock_guard lock(state.scans_mutex);
    state.scans.emplace(id, scan);
    return scan;
  }
};

}  // namespace tsn::testing
