/*
 * Resolves the application's data, cache and executable folders and assembles the handle the
 * application runs with. Folder lookups go through the handle's AppFolders object, whose XDG form
 * appends its identifier to the base folder; a handle without one fails with the same text the XDG
 * lookup gives.
 */
#include "app/scan/app_handle.h"

#include <string>
#include <system_error>

#include "helper/launch.h"

namespace tsn {

TextResult<std::filesystem::path> XdgFolders::data_dir() const {
  auto base = xdg_data_home();
  if (!base) {
    return TextResult<std::filesystem::path>::failure("Could not find the app's data folder.");
  }
  return *base / identifier_;
}

TextResult<std::filesystem::path> XdgFolders::cache_dir() const {
  auto base = xdg_cache_home();
  if (!base) {
    return TextResult<std::filesystem::path>::failure("Could not find the app's cache folder.");
  }
  return *base / identifier_;
}

TextResult<std::filesystem::path> AppHandle::data_dir() const {
  if (!folders) {
    return TextResult<std::filesystem::path>::failure("Could not find the app's data folder.");
  }
  return folders->data_dir();
}

TextResult<std::filesystem::path> AppHandle::cache_dir() const {
  if (!folders) {
    return TextResult<std::filesystem::path>::failure("Could not find the app's cache folder.");
  }
  return folders->cache_dir();
}

TextResult<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto dir = program_folder(ec);
  if (ec) {
    // The system's message is followed by its numeric error code in parentheses.
    return TextResult<std::filesystem::path>::failure(ec.message() + " (os error " +
                                                      std::to_string(ec.value()) + ")");
  }
  if (dir.empty()) return TextResult<std::filesystem::path>::failure("no app folder");
  return dir;
}

AppHandle default_app_handle(std::shared_ptr<EventEmitter> events) {
  AppHandle handle;
  handle.events = std::move(events);
  handle.folders = std::make_shared<XdgFolders>();
  // When the executable's folder is unknown the image tool's path stays empty.
  if (auto dir = executable_dir()) handle.image_tool.program = dir.value() / "tsn-imgtool";
  // Fixed when the program is built, never looked up beside the executable.
  handle.helper_program = TSN_HELPER_INSTALL_PATH;
  handle.start_helper = [](const std::filesystem::path& reader,
                           const std::filesystem::path& cache_dir, const std::string& bsd,
                           const ScanFlag& stop) {
    // The bsd argument becomes the launch's device name.
    return start_helper(ReaderLaunch{.reader = reader, .cache_dir = cache_dir, .device_name = bsd},
                        stop);
  };
  return handle;
}

}  // namespace tsn
