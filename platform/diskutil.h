// The disk utility's three answers, read from this machine: one lsblk run, sysfs, the mount
// table and, where lsblk knows no file systems (no udev database), one blkid probe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/drives.h"
#include "platform/machine.h"

namespace tsn {

struct DiskutilAnswers {
  // "list" "-plist" "external": {"AllDisksAndPartitions": [...]}; none when lsblk failed.
  std::optional<nlohmann::json> list_external;
  // "info" "-plist" and a kernel name, for every whole disk and partition lsblk showed.
  std::map<std::string, nlohmann::json, std::less<>> info;
  // "info" "-plist" "/": the file system this computer runs from; none when it is not on a
  // block device.
  std::optional<nlohmann::json> root_info;

  std::optional<nlohmann::json> answer(std::string_view a, std::string_view b,
                                       std::string_view c) const;
};

// The lsblk command line the answers are read from.
std::vector<std::string> lsblk_argv();

// The answers from lsblk's JSON output and what the machine adds to it.
DiskutilAnswers read_lsblk(std::string_view lsblk_json, const Machine& machine);

// Runs lsblk once; no answers at all when it cannot be run or read.
DiskutilAnswers read_diskutil_answers(const Machine& machine);

// The disk utility's questions answered from one reading of the machine, taken at the first
// question, so one drive list sees one consistent picture.
DiskutilPlist diskutil_stand_in(const Machine& machine);

// The disk utility's words for a file system that lsblk names ("vfat" version "FAT32" is
// "MS-DOS FAT32"); none for an empty type.
std::optional<std::string> diskutil_filesystem_name(std::string_view fs_type,
                                                    std::string_view fs_version);

}  // namespace tsn
