// What the scan service needs of the application around it: a way to send events to the
// interface, the application's data and cache folders, a clock, and where the image tool lives.
// The shell supplies the real ones; tests supply recording and fixed ones.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "engine/found_file.h"
#include "engine/source.h"
#include "platform/folders.h"

namespace tsn {

// Sends one named event with its compact JSON payload to the whole interface. Callable from
// any thread; a failure to deliver is the emitter's own business and never reaches the caller.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view name, std::string payload) = 0;
};

// The application's own folders. Either may be unknown (no home folder, for instance); the
// error is the text a command answers with.
class AppFolders {
 public:
  virtual ~AppFolders() = default;
  virtual TextResult<std::filesystem::path> data_dir() const = 0;
  virtual TextResult<std::filesystem::path> cache_dir() const = 0;
};

// The XDG base folders (xdg_data_home, xdg_cache_home), each with a folder named after the
// application's identifier.
class XdgFolders final : public AppFolders {
 public:
  explicit XdgFolders(std::string identifier = "app.tessarin.desktop")
      : identifier_(std::move(identifier)) {}
  TextResult<std::filesystem::path> data_dir() const override;
  TextResult<std::filesystem::path> cache_dir() const override;

 private:
  std::string identifier_;
};

using SteadyClock = std::chrono::steady_clock;

// The image tool program (an absolute path) and how long one run of it may take before it is
// killed.
struct ImageToolConfig {
  std::filesystem::path program;
  std::chrono::milliseconds timeout{20'000};
};

// Opens a protected whole disk through the privileged reader; answers the source or the text
// the scan ends with ("cancelled" when the user refused the password prompt or stopped the scan).
using HelperStarter = std::function<TextResult<SharedSource>(
    const std::filesystem::path& reader, const std::filesystem::path& cache_dir,
    const std::string& bsd, const ScanFlag& stop)>;

// Opens a whole disk's device node for reading.
using DeviceOpener = std::function<Result<SharedSource>(const std::string& path)>;

// Everything a scan thread, a checker or a preview needs of the application. Cheap to copy.
struct AppHandle {
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<const AppFolders> folders;
  // Monotonic time; injectable so throttling can be tested without sleeping.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  ImageToolConfig image_tool;
  // How a drive is opened directly; tests stand in a drive that refuses this user.
  DeviceOpener open_device = [](const std::string& path) -> Result<SharedSource> {
    auto opened = open_file_source(path);
    if (!opened) return Result<SharedSource>::failure(opened.error());
    return SharedSource(std::move(opened).value());
  };
  // The privileged reader, only ever from its installed, root-owned place: one in a folder
  // the user may write to could be swapped for any program and run as root.
  std::filesystem::path helper_program;
  // Empty where no reader may be started: a drive that refuses to open then ends its scan
  // with the system's reason.
  HelperStarter start_helper;
  // The application always reads every block; developer tools may time the file-system
  // walk alone.
  bool deep_pass = true;
  // How many condition checks of a scan run at once; 0 is one per core less the one the deep
  // pass reads with, and never fewer than one.
  unsigned check_workers = 0;
  // Called by a check worker each time it looks at a paused scan's flags and holds on, so a
  // test knows the checks were held rather than merely slow.
  std::function<void()> on_check_pause_poll;
  // Called by the checker each time it has looked over its workers (sent what was due, woken
  // a worker for ids left waiting) and found them still at work, so a test knows the checker
  // had its turn and held on.
  std::function<void()> on_checker_pass;

  void emit(std::string_view name, std::string payload) const {
    if (events) events->emit(name, std::move(payload));
  }
  TextResult<std::filesystem::path> data_dir() const;
  TextResult<std::filesystem::path> cache_dir() const;
};

// The handle the application runs with: XDG folders, the steady clock, tsn-imgtool from the
// running executable's folder and the installed privileged reader behind the password prompt.
AppHandle default_app_handle(std::shared_ptr<EventEmitter> events);

// The folder of the running executable, or the system's reason why it is unknown.
TextResult<std::filesystem::path> executable_dir();

}  // namespace tsn
