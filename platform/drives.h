// The drive list: every external disk and attached disk image that can be scanned, each with
// a kind, a one-line detail and a recovery chance, then this computer's own drive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine.h"

namespace tsn {

enum class SourceKind : unsigned char {
  SdCard = 0,
  UsbDrive = 1,
  HardDrive = 2,
  ExternalSsd = 3,
  ThisMac = 4,
  DiskImage = 5,
};

enum class Chance : unsigned char { High = 0, Good = 1, Varies = 2, Low = 3 };

// "sd_card", "usb_drive", ...
std::string_view source_kind_text(SourceKind kind);
// "SD card", "USB drive", ...; empty for this computer's own drive, whose detail differs.
std::string_view source_kind_label(SourceKind kind);
// "high", "good", "varies", "low".
std::string_view chance_text(Chance chance);

struct SourceInfo {
  std::string id;  // the whole disk's kernel name (sdb, mmcblk0, loop3): the scan target
  std::string name;
  SourceKind kind = SourceKind::UsbDrive;
  std::string detail;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> used;
  Chance chance = Chance::High;
  bool internal = false;

  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// One question to the disk utility, three words as it takes them: "list" "-plist" "external",
// "info" "-plist" and a disk or partition, or "info" "-plist" "/". Answers the top-level
// dictionary, or none when the question cannot be answered.
using DiskutilPlist = std::function<std::optional<nlohmann::json>(
    std::string_view, std::string_view, std::string_view)>;

// The label people see for the disk utility's file-system name ("MS-DOS FAT32" is "FAT32").
std::string filesystem_label(std::string_view filesystem_name);

// The drive list over the disk utility's answers: external disks in the order it lists
// them, then the internal one. Never fails; what cannot be read is left out.
std::vector<SourceInfo> list_disks(const DiskutilPlist& diskutil_plist);

// Whether a kernel name is a whole disk that can be opened as /dev/<name> and scanned: sd, vd
// and xvd disks (one to three letters), mmcblk and loop with 1 to 4 digits, nvme namespaces
// (nvme0n1). Partitions (sdb1, mmcblk0p1) and anything that could leave /dev are refused, so a
// scan reads the same whole disk the drive list offered.
bool is_raw_disk_path(std::string_view name);

// The drive list of this machine, read afresh. Blocks while the tools run.
std::vector<SourceInfo> list_disks();
std::vector<SourceInfo> list_disks(const Machine& machine);

}  // namespace tsn
