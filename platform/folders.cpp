/*
 * Finds the home folder, the XDG data, cache and Pictures folders, the account name and the
 * running program's folder. Environment variables win when they hold an absolute path; the
 * user-database entry for the real user id is the fallback for home and the only source of the
 * name. Failures come back as none, an empty name or a set error code.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace tsn {
namespace fs = std::filesystem;

namespace {

// The account's entry in the user database, read into buf.
const passwd* account(std::vector<char>& buf, passwd& entry) {
  // The entry's strings point into buf, so callers keep buf alive while they read the entry; a
  // nonzero result such as ERANGE for an entry too large for 16384 bytes, or no entry, gives null.
  buf.resize(16384);
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0) return nullptr;
  return found;
}

std::optional<fs::path> absolute_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  // Unset, empty or relative values (HOME=foo) are ignored so the caller's fallback applies.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> xdg_base(const char* variable, const char* fallback_under_home) {
  if (auto value = absolute_from_env(variable)) return value;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / fallback_under_home;
}

// Strips one pair of surrounding quotes, then replaces a leading $HOME, so "\"$HOME/Pics\""
// becomes the home folder followed by "/Pics".
std::string unquote_user_dir(std::string value, const fs::path& home) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  constexpr std::string_view home_var = "$HOME";
  if (value.compare(0, home_var.size(), home_var) == 0) {
    value = home.string() + value.substr(home_var.size());
  }
  return value;
}

}  // namespace

std::optional<fs::path> home_from_env() {
  return absolute_from_env("HOME");
}

std::optional<fs::path> home_folder() {
  // HOME wins; the database's home is used only when it is an absolute path.
  if (auto home = home_from_env()) return home;
  std::vector<char> buf;
  passwd entry{};
  const passwd* found = account(buf, entry);
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> xdg_data_home() {
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> xdg_cache_home() {
  return xdg_base("XDG_CACHE_HOME", ".cache");
}

std::optional<fs::path> pictures_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  const fs::path config = absolute_from_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  // A missing file makes the loop read nothing and the default below is used; the first line
  // giving an absolute path other than home wins.
  std::ifstream dirs(config / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view key = "XDG_PICTURES_DIR=";
  while (std::getline(dirs, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    auto value = unquote_user_dir(line.substr(key.size()), *home);
    // A Pictures folder set to the home folder itself means the user has none.
    if (!value.empty() && value.front() == '/' && fs::path(value) != *home) return fs::path(value);
  }
  return *home / "Pictures";
}

std::string user_name() {
  std::vector<char> buf;
  passwd entry{};
  const passwd* found = account(buf, entry);
  // An empty string stands for no account entry.
  if (found != nullptr && found->pw_name != nullptr) return found->pw_name;
  return {};
}

fs::path program_folder(std::error_code& error) {
  error.clear();
  // Failure leaves error set and returns an empty path.
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path();
}

}  // namespace tsn
