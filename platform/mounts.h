// Folder to drive: which mounted file system holds a path, and which whole disk it lives on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace tsn {

// One line of a mount table, escapes decoded. major:minor is the device the file system
// was mounted from; the anonymous 0:N devices of virtual and network file systems have no
// block node behind them.
struct MountEntry {
  std::string major_minor;
  std::string root;
  std::string mount_point;
  std::string fs_type;
  std::string source;
  // The kernel's number for this mount, as an opened file names the mount it was reached by.
  std::uint64_t id = 0;
};

// The kernel's mount table for this process, in mount order (later mounts cover earlier ones).
std::vector<MountEntry> read_mountinfo(const Machine& machine = this_machine());
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount that holds a real (canonical) path: the longest mount point that is a prefix of
// it in whole components, the latest of equal ones. Null when the table has no match.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view real_path);

// The whole disk behind a block device major:minor, as the kernel names it (sdb, mmcblk0,
// loop3); a partition gives its disk, and a mapped or assembled device the one disk it sits
// on. None when there is no block device or no single disk beneath it.
std::optional<std::string> whole_disk_for_device(std::string_view major_minor,
                                                 const Machine& machine = this_machine());

// The whole disk that holds a path, as the kernel names it, or none; none too for a file
// system spread over several disks.
std::optional<std::string> device_for_path(std::string_view path,
                                           const Machine& machine = this_machine());

// Every whole disk that holds a path, as the kernel names them: one for a partition, all of
// them beneath a volume group, an array or a mapped device; empty when none is known.
std::vector<std::string> disks_for_path(std::string_view path,
                                        const Machine& machine = this_machine());

// What the system says of an opened file's place: the device its file system gives in a
// file's status, and the mount it was reached through when the kernel tells.
struct OpenedDevice {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::optional<std::uint64_t> mount_id;
};

// None when the descriptor cannot be asked.
std::optional<OpenedDevice> opened_device(int fd);

// Every whole disk beneath the file system of an opened file, judged by the descriptor rather
// than by a path that may lead elsewhere by now: empty for a file system with no block device
// beneath it (memory, network); none when it cannot be told, as when part of a stack of
// devices cannot be read or the mount is not in the table.
std::optional<std::vector<std::string>> disks_for_device(const OpenedDevice& device,
                                                         const Machine& machine = this_machine());
std::optional<std::vector<std::string>> disks_for_descriptor(
    int fd, const Machine& machine = this_machine());

// The folder the file system that holds a path is mounted on, or none.
std::optional<std::string> mount_point_for_path(std::string_view path,
                                                const Machine& machine = this_machine());

// Where on its file system the mount that holds a path begins: "/" for a whole file system,
// the folder a bind mount shows ("/DCIM") or a btrfs subvolume's path ("/@home"). None as
// for the mount point.
std::optional<std::string> mount_root_for_path(std::string_view path,
                                               const Machine& machine = this_machine());

}  // namespace tsn
