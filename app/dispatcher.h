// The one command dispatcher: finds a call's command by name, reads its arguments and answers
// the call exactly once, now (inline commands) or from the blocking pool (task commands).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/call.h"
#include "app/config.h"
#include "app/folders.h"
#include "app/runtime.h"
#include "app/scan/app_handle.h"
#include "app/scan/app_state.h"
#include "app/services.h"
#include "enhance/enhancer.h"
#include "platform/updater.h"

namespace tsn {

// What every command may take: the configuration, the shell's folders, the registered state,
// the blocking pool, the desktop services, and the scan service's application handle, whose
// emitter is the one that carries every event to the interface.
struct ShellHandle {
  const AppConfig& config;
  ShellFolders folders;
  AppState& state;
  TaskRuntime& runtime;
  AppHandle app;
  Opener& opener;
  Dialogs& dialogs;
  // What describing a folder reads of the machine; read afresh for every call.
  std::function<FolderEnv()> folder_env = FolderEnv::current;
  // The user's Pictures folder, when the desktop knows one.
  std::function<std::optional<std::filesystem::path>()> pictures_folder{};
  // The drive list and folder to drive, as the drive commands reach them.
  DriveAccess drives = DriveAccess::current();
  // The photo-enhancement service, registered by start-up beside the AppState.
  std::shared_ptr<Enhancer> enhancer{};
  // Where updates are installed and how they are fetched; install_update sets the feed, key
  // and version from the configuration on every call.
  UpdaterOptions updater{};
  // Starts the program again once an update is in place; empty does nothing.
  std::function<void()> restart{};
};

struct Call {
  std::string cmd;
  CallArgs args;
  Reply reply;
};

// True when the name is a command: the call has then been answered or handed to a task that
// will answer it. False for any other name: the call is untouched and the caller answers it
// with not_found_text.
bool invoke_handler(ShellHandle& shell, Call& call);

// How the shell answers a name that is no command.
std::string not_found_text(std::string_view name);

// What the shell does with every call of a page: plug-in commands are checked against the
// allowed list of the calling window and run by the shell; every other name goes to the
// dispatcher, and an unknown one is answered with not_found_text.
void route_call(ShellHandle& shell, std::string_view window_label, Call call);

// The names the dispatcher knows, in table order.
std::span<const std::string_view> command_names();

// The checks open_site makes on a page path before it opens anything.
bool site_path_allowed(std::string_view path);

// The user's Pictures folder as the desktop names it (user-dirs.dirs), else ~/Pictures.
std::optional<std::filesystem::path> xdg_pictures_folder();

}  // namespace tsn
