// Starting the privileged reader: the system's password prompt (pkexec, under the polkit
// action below) runs the installed reader as administrator; the app then connects to the
// socket the reader made in the user's private folder, and only to a server that is the very
// process it launched.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "engine/source.h"

namespace tsn {

// What a dismissed password dialog or a scan stopped at the prompt ends with: a quiet end, no
// failure.
inline constexpr std::string_view kLaunchCancelled = "cancelled";

// The polkit action that lets the reader run as administrator; its message is the prompt.
inline constexpr std::string_view kReadDiskAction = "app.tessarin.desktop.read-disk";

// The program that shows the system's password dialog and then runs the reader in its place.
inline constexpr std::string_view kPasswordPrompt = "/usr/bin/pkexec";

struct ReaderLaunch {
  // The installed, root-owned reader. Never one in a folder the user can write to: any program
  // of the user's could swap it and be run as root the next time the password is typed.
  std::filesystem::path reader;
  std::filesystem::path cache_dir;  // the application's; the socket goes in its "helper" folder
  std::string device_name;          // a whole disk's kernel name, already checked
  std::string prompt_program = std::string(kPasswordPrompt);
  // How long the reader may take, once it runs, until its socket answers.
  std::chrono::milliseconds connect_window{15'000};
};

// The reader's socket: "<name>.sock" in the private "helper" folder of the cache folder.
std::filesystem::path reader_socket_path(const std::filesystem::path& cache_dir,
                                         std::string_view device_name);

// Asks for the administrator's password, starts the reader and connects to it. Blocks while
// the password dialog is open, for as long as the user leaves it, unless `stop` is set, which
// closes the dialog. Answers the connected source, kLaunchCancelled, or the text the scan
// ends with.
TextResult<SharedSource> start_helper(const ReaderLaunch& launch, const std::atomic<bool>& stop);

}  // namespace tsn
