// The application's own folders, the home folder, and folders described for display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call.h"
#include "app/scan/app_handle.h"
#include "platform/drives.h"

namespace tsn {

// The per-application folders, named after the identifier: the data folder under
// $XDG_DATA_HOME (else ~/.local/share) and the cache folder under $XDG_CACHE_HOME (else
// ~/.cache), the same folders the scan service uses. Either is absent when no home folder can
// be found (home_folder).
struct ShellFolders {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> cache;

  static ShellFolders for_identifier(std::string_view identifier);
};

struct FolderInfo {
  std::string path;
  std::string display;
  std::string volume;
  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};

Json folder_info_json(const FolderInfo& info);

// What describing a folder reads of the machine; tests replace it.
struct FolderEnv {
  std::optional<std::filesystem::path> home;  // home_from_env()
  std::string user;                           // the account's name, for /media/USER
  std::string computer_name;                  // the root file system's label, else "Computer"
  // Bytes available to unprivileged users on the file system of a folder.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;

  static FolderEnv current();
};

// The root file system's label, or "Computer" when it has none.
std::string computer_drive_name();

FolderInfo folder_info(std::string_view path, const FolderEnv& env);
inline FolderInfo folder_info(std::string_view path) {
  return folder_info(path, FolderEnv::current());
}

// "245 GB", "1.50 TB", "12 MB": decimal units, rounded to nearest.
std::string free_space_text(std::uint64_t bytes);

// A folder the user picked as a scan target: the listed drive that holds it and the folder's
// place on that drive's file system ("DCIM/100CANON"; empty for its top folder).
struct FolderTarget {
  std::string bsd;
  std::string name;
  std::uint64_t total = 0;
  std::string folder;
  friend bool operator==(const FolderTarget&, const FolderTarget&) = default;
};

Json folder_target_json(const FolderTarget& target);

// One entry of the drive list as the interface receives it: id, name, kind, detail, total, used
// (null when unknown), chance, internal, in that order.
Json source_info_json(const SourceInfo& info);

// What the drive commands ask of drive access; tests stand in a recorded machine.
struct DriveAccess {
  std::function<std::vector<SourceInfo>()> list_disks;
  std::function<std::optional<std::string>(std::string_view)> device_for_path;
  // Every whole disk beneath a folder's file system: where copies may not go.
  std::function<std::vector<std::string>(std::string_view)> disks_for_path;
  // The same for an opened folder, judged by its descriptor; none when it cannot be told.
  std::function<std::optional<std::vector<std::string>>(int)> disks_for_descriptor;
  std::function<std::optional<std::string>(std::string_view)> mount_point_for_path;
  // Where on its file system the mount begins ("/" when not given).
  std::function<std::optional<std::string>(std::string_view)> mount_root_for_path;

  static DriveAccess current();
};

// The listed drive and the place below its mount point of a folder. Blocks: it lists the
// drives and asks the file system.
TextResult<FolderTarget> resolve_folder_target(std::string_view path, const DriveAccess& drives);

}  // namespace tsn
