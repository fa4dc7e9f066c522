// Where this user's and this program's folders are, read from the environment and the user
// database at every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tsn {

// HOME when it names an absolute folder; none otherwise. A relative HOME would put the
// application's folders below whichever folder it was started from, so it counts as not set.
std::optional<std::filesystem::path> home_from_env();

// The home folder: home_from_env(), else the account's home folder from the user database.
std::optional<std::filesystem::path> home_folder();

// The XDG base folders: $XDG_DATA_HOME, else ~/.local/share; $XDG_CACHE_HOME, else ~/.cache.
// A relative XDG variable counts as not set; none when no home folder can be found.
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_cache_home();

// The user's Pictures folder: XDG_PICTURES_DIR of user-dirs.dirs in $XDG_CONFIG_HOME (else
// ~/.config), else ~/Pictures; none without a home folder.
std::optional<std::filesystem::path> pictures_folder();

// The name of the account this process runs as, or empty when the user database has none.
std::string user_name();

// The folder of the running program; empty when unknown, with the system's reason in error
// when it has one.
std::filesystem::path program_folder(std::error_code& error);

}  // namespace tsn
