#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

// The kernel writes blanks, tabs, newlines and backslashes in names as \ and three octal
// digits; anything else after a backslash is kept as it stands.
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool is_major_minor(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  if (colon > 10 || text.size() - colon - 1 > 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

constexpr int kMaxStackDepth = 8;

// A block device's sysfs folder to the whole disks beneath it, added to disks once each.
// Device-mapper and md devices list what they are built on under "slaves"; following them
// finds the card under an opened encrypted volume, and every disk of a volume group or an
// array. False when a part of the stack cannot be read or it is deeper than any real one.
bool disks_below(fs::path dir, int depth, std::vector<std::string>& disks) {
  std::error_code ec;
  if (depth > kMaxStackDepth) return false;
  if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
  bool any_slave = false;
  for (fs::directory_iterator it(dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    any_slave = true;
    std::error_code ec2;
    fs::path slave = fs::canonical(it->path(), ec2);
    if (ec2 || !disks_below(slave, depth + 1, disks)) return false;
  }
  if (any_slave) return true;
  std::string name = dir.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  if (std::find(disks.begin(), disks.end(), name) == disks.end()) disks.push_back(name);
  return true;
}

// The one whole disk beneath a block device, or none when there are several.
std::optional<std::string> disk_below(const fs::path& dir) {
  std::vector<std::string> disks;
  if (!disks_below(dir, 0, disks) || disks.size() != 1) return std::nullopt;
  return disks.front();
}

// The mount that holds a path as the system sees it: symbolic links followed, as a file
// system query on the path itself would.
std::optional<MountEntry> mount_for(std::string_view path, const Machine& machine) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> real = machine.real_path(std::string(path));
  if (!real) return std::nullopt;
  const std::vector<MountEntry> mounts = read_mountinfo(machine);
  const MountEntry* m = mount_holding(mounts, *real);
  if (!m) return std::nullopt;
  return *m;
}

// The sysfs folder of a mount's block device. File systems such as btrfs report an anonymous
// device in the mount table; the device they were mounted from then names it instead.
std::optional<fs::path> block_folder(const MountEntry& mount, const Machine& machine) {
  std::error_code ec;
  if (is_major_minor(mount.major_minor)) {
    fs::path dir = fs::canonical(
        fs::path(machine.sys_root) / "dev" / "block" / std::string(mount.major_minor), ec);
    if (!ec) return dir;
  }
  const std::string& source = mount.source;
  if (!source.starts_with("/dev/") || source.size() <= 5) return std::nullopt;
  const std::string node = machine.device_path(source.substr(5));
  const std::string resolved = machine.real_path(node).value_or(node);
  const std::string name = fs::path(resolved).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  fs::path dir = fs::canonical(fs::path(machine.sys_root) / "class" / "block" / name, ec);
  if (ec) return std::nullopt;
  return dir;
}

// Whether a mount's source may name a block device. FUSE writes its own character device,
// /dev/fuse, there when a file system gives no name of its own; a node that cannot be seen is
// still looked for among the kernel's block devices by its name.
bool may_be_block_device(const std::string& source, const Machine& machine) {
  if (!source.starts_with("/dev/")) return false;
  std::error_code ec;
  switch (fs::status(machine.device_path(source.substr(5)), ec).type()) {
    case fs::file_type::block:
    case fs::file_type::not_found:
    case fs::file_type::none:
    case fs::file_type::unknown:
      return true;
    default:
      return false;
  }
}

// The mount an opened file was reached through: by the kernel's mount number when it gave one,
// which also finds a btrfs subvolume whose own device the table never shows; else by the
// device, the latest mount of it.
const MountEntry* mount_of_device(const std::vector<MountEntry>& mounts,
                                  const OpenedDevice& device) {
  const std::string major_minor = fmt::format("{}:{}", device.major, device.minor);
  const MountEntry* found = nullptr;
  for (const MountEntry& m : mounts) {
    if (device.mount_id ? m.id == *device.mount_id : m.major_minor == major_minor) found = &m;
  }
  return found;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> f = split_blanks(text.substr(pos, end - pos));
    pos = end + 1;
    // id, parent, major:minor, root, mount point, options, optional fields, "-", type,
    // source, super options.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    if (!is_major_minor(f[2])) continue;
    MountEntry m;
    m.major_minor = std::string(f[2]);
    m.root = decode_octal_escapes(f[3]);
    m.mount_point = decode_octal_escapes(f[4]);
    m.fs_type = std::string(f[dash + 1]);
    if (dash + 2 < f.size()) m.source = decode_octal_escapes(f[dash + 2]);
    if (m.mount_point.empty() || m.mount_point[0] != '/') continue;
    const std::string_view id = f[0];
    if (std::from_chars(id.data(), id.data() + id.size(), m.id).ptr != id.data() + id.size()) {
      m.id = 0;
    }
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<MountEntry> read_mountinfo(const Machine& machine) {
  std::optional<std::string> text = read_text_file(machine.proc_root + "/self/mountinfo");
  if (!text) return {};
  return parse_mountinfo(*text);
}

const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view real_path) {
  if (real_path.empty() || real_path[0] != '/') return nullptr;
  const MountEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const MountEntry& m : mounts) {
    std::string_view mp = m.mount_point;
    while (mp.size() > 1 && mp.back() == '/') mp.remove_suffix(1);
    bool holds =
        mp == "/" || real_path == mp ||
        (real_path.size() > mp.size() && real_path.starts_with(mp) && real_path[mp.size()] == '/');
    if (!holds) continue;
    if (!best || mp.size() >= best_len) {
      best = &m;
      best_len = mp.size();
    }
  }
  return best;
}

std::optional<std::string> whole_disk_for_device(std::string_view major_minor,
                                                 const Machine& machine) {
  if (!is_major_minor(major_minor)) return std::nullopt;
  std::error_code ec;
  fs::path dir =
      fs::canonical(fs::path(machine.sys_root) / "dev" / "block" / std::string(major_minor), ec);
  if (ec) return std::nullopt;
  return disk_below(dir);
}

std::optional<std::string> device_for_path(std::string_view path, const Machine& machine) {
  std::optional<MountEntry> m = mount_for(path, machine);
  if (!m) return std::nullopt;
  std::optional<fs::path> dir = block_folder(*m, machine);
  if (!dir) return std::nullopt;
  return disk_below(*dir);
}

std::vector<std::string> disks_for_path(std::string_view path, const Machine& machine) {
  std::optional<MountEntry> m = mount_for(path, machine);
  if (!m) return {};
  std::optional<fs::path> dir = block_folder(*m, machine);
  std::vector<std::string> disks;
  // Part of a stack that cannot be read still names the disks that could.
  if (dir) (void)disks_below(*dir, 0, disks);
  std::sort(disks.begin(), disks.end());
  return disks;
}

std::optional<OpenedDevice> opened_device(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MNT_ID, &st) != 0) {
    return std::nullopt;
  }
  OpenedDevice device{st.stx_dev_major, st.stx_dev_minor, std::nullopt};
  if ((st.stx_mask & STATX_MNT_ID) != 0) device.mount_id = st.stx_mnt_id;
  return device;
}

std::optional<std::vector<std::string>> disks_for_device(const OpenedDevice& device,
                                                         const Machine& machine) {
  const std::string major_minor = fmt::format("{}:{}", device.major, device.minor);
  std::optional<fs::path> dir;
  if (device.major != 0) {
    // Anonymous devices all have major 0; any other is one of the kernel's block devices.
    std::error_code ec;
    dir = fs::canonical(fs::path(machine.sys_root) / "dev" / "block" / major_minor, ec);
    if (ec) return std::nullopt;
  } else {
    const std::vector<MountEntry> mounts = read_mountinfo(machine);
    const MountEntry* m = mount_of_device(mounts, device);
    if (!m) return std::nullopt;
    // Memory, network and FUSE file systems are on no drive at all.
    if (!may_be_block_device(m->source, machine)) return std::vector<std::string>();
    dir = block_folder(*m, machine);
    if (!dir) return std::nullopt;
  }
  std::vector<std::string> disks;
  // Unlike a path's drive, which names what it can, a part of the stack that cannot be read
  // leaves the answer untold: the disk in that part may be any one.
  if (!disks_below(*dir, 0, disks)) return std::nullopt;
  std::sort(disks.begin(), disks.end());
  return disks;
}

std::optional<std::vector<std::string>> disks_for_descriptor(int fd, const Machine& machine) {
  const std::optional<OpenedDevice> device = opened_device(fd);
  if (!device) return std::nullopt;
  return disks_for_device(*device, machine);
}

std::optional<std::string> mount_point_for_path(std::string_view path, const Machine& machine) {
  std::optional<MountEntry> m = mount_for(path, machine);
  if (!m) return std::nullopt;
  return utf8_lossy(m->mount_point);
}

std::optional<std::string> mount_root_for_path(std::string_view path, const Machine& machine) {
  std::optional<MountEntry> m = mount_for(path, machine);
  if (!m) return std::nullopt;
  return utf8_lossy(m->root);
}

}  // namespace tsn
