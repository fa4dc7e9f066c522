#include "app/scan/app_handle.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tsn {
namespace {

std::filesystem::path xdg_base(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  auto home = home_folder();
  if (!home) return {};
  return *home / fallback_under_home;
}

}  // namespace

std::optional<std::filesystem::path> home_from_env() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = home_from_env()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

TextResult<std::filesystem::path> XdgFolders::data_dir() const {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (base.empty()) {
    return TextResult<std::filesystem::path>::failure("Could not find the app's data folder.");
  }
  return base / identifier_;
}

TextResult<std::filesystem::path> XdgFolders::cache_dir() const {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (base.empty()) {
    return TextResult<std::filesystem::path>::failure("Could not find the app's cache folder.");
  }
  return base / identifier_;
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
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return TextResult<std::filesystem::path>::failure(ec.message() + " (os error " +
                                                      std::to_string(ec.value()) + ")");
  }
  if (!exe.has_parent_path()) return TextResult<std::filesystem::path>::failure("no app folder");
  return exe.parent_path();
}

AppHandle default_app_handle(std::shared_ptr<EventEmitter> events) {
  AppHandle handle;
  handle.events = std::move(events);
  handle.folders = std::make_shared<XdgFolders>();
  if (auto dir = executable_dir()) handle.image_tool.program = dir.value() / "tsn-imgtool";
  return handle;
}

}  // namespace tsn
