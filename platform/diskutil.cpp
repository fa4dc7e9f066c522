#include "platform/diskutil.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "platform/mounts.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMaxTreeDepth = 8;

// One device of lsblk's tree, with every value it may leave null (no udev database, an older
// lsblk writing numbers and flags as text) made optional.
struct Node {
  std::string kname;
  std::string type;
  std::uint64_t size = 0;
  std::optional<bool> removable;
  std::optional<bool> hotplug;
  std::optional<bool> rotational;
  std::optional<std::string> tran;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> fs_type;
  std::optional<std::string> fs_version;
  std::optional<std::string> label;
  std::optional<std::string> part_type;
  std::optional<std::string> pt_type;
  std::vector<std::string> mount_points;
  std::optional<std::uint64_t> fs_avail;
  std::string major_minor;
  std::vector<Node> children;
};

std::optional<std::string> json_text(const json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> json_u64(const json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  if (it->is_string()) return parse_decimal(it->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<bool> json_flag(const json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s == "1") return true;
    if (s == "0") return false;
  }
  return std::nullopt;
}

// Names become paths under /sys and /dev, so only plain kernel names are taken.
bool is_kernel_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!';
  });
}

std::optional<Node> read_node(const json& j, int depth) {
  if (!j.is_object() || depth > kMaxTreeDepth) return std::nullopt;
  Node n;
  n.kname = json_text(j, "kname").value_or(json_text(j, "name").value_or(""));
  if (!is_kernel_name(n.kname)) return std::nullopt;
  n.type = json_text(j, "type").value_or("");
  n.size = json_u64(j, "size").value_or(0);
  n.removable = json_flag(j, "rm");
  n.hotplug = json_flag(j, "hotplug");
  n.rotational = json_flag(j, "rota");
  n.tran = json_text(j, "tran");
  n.vendor = json_text(j, "vendor");
  n.model = json_text(j, "model");
  n.fs_type = json_text(j, "fstype");
  n.fs_version = json_text(j, "fsver");
  n.label = json_text(j, "label");
  n.part_type = json_text(j, "parttype");
  n.pt_type = json_text(j, "pttype");
  n.fs_avail = json_u64(j, "fsavail");
  n.major_minor = json_text(j, "maj:min").value_or("");
  if (auto it = j.find("mountpoints"); it != j.end() && it->is_array()) {
    for (const json& m : *it) {
      if (m.is_string() && !m.get_ref<const std::string&>().empty()) {
        n.mount_points.push_back(m.get<std::string>());
      }
    }
  } else if (std::optional<std::string> m = json_text(j, "mountpoint")) {
    n.mount_points.push_back(*m);
  }
  if (auto it = j.find("children"); it != j.end() && it->is_array()) {
    for (const json& c : *it) {
      if (std::optional<Node> child = read_node(c, depth + 1)) {
        n.children.push_back(std::move(*child));
      }
    }
  }
  return n;
}

std::optional<std::string> sys_attribute(const Machine& machine, const std::string& kname,
                                         const char* attribute) {
  std::optional<std::string> value =
      read_text_file(machine.sys_root + "/block/" + kname + "/" + attribute, 4096);
  if (!value) return std::nullopt;
  std::string t = trim(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// Devices that hold no drive of their own: compressed swap, RAM disks, and volumes that
// device-mapper or md assemble from other disks; an eMMC's boot and replay-protected areas
// are parts of the eMMC, not drives.
bool is_never_a_drive(std::string_view kname) {
  if (starts_with_any(kname, {"zram", "ram", "dm-", "md"})) return true;
  return kname.starts_with("mmcblk") && (kname.find("boot") != std::string_view::npos ||
                                         kname.find("rpmb") != std::string_view::npos);
}

// What lsblk reads only from udev, or leaves out on some versions, is taken from sysfs.
void fill_from_sysfs(Node& disk, const Machine& machine) {
  if (!disk.removable) {
    if (auto v = sys_attribute(machine, disk.kname, "removable")) disk.removable = *v == "1";
  }
  if (!disk.rotational) {
    if (auto v = sys_attribute(machine, disk.kname, "queue/rotational")) {
      disk.rotational = *v == "1";
    }
  }
  if (!disk.vendor) disk.vendor = sys_attribute(machine, disk.kname, "device/vendor");
  if (!disk.model) {
    disk.model = sys_attribute(machine, disk.kname, "device/model");
    // Cards on an mmc bus carry their product name as "name".
    if (!disk.model && disk.kname.starts_with("mmcblk")) {
      disk.model = sys_attribute(machine, disk.kname, "device/name");
    }
  }
  if (!disk.tran) {
    if (disk.kname.starts_with("mmcblk")) {
      disk.tran = "mmc";
    } else if (disk.kname.starts_with("nvme")) {
      disk.tran = "nvme";
    } else {
      std::error_code ec;
      const fs::path dev = fs::canonical(fs::path(machine.sys_root) / "block" / disk.kname, ec);
      if (!ec && dev.string().find("/usb") != std::string::npos) disk.tran = "usb";
    }
  }
}

bool mounts_root(const Node& n) {
  if (std::find(n.mount_points.begin(), n.mount_points.end(), "/") != n.mount_points.end()) {
    return true;
  }
  return std::any_of(n.children.begin(), n.children.end(), mounts_root);
}

const Node* root_node(const Node& n) {
  if (std::find(n.mount_points.begin(), n.mount_points.end(), "/") != n.mount_points.end()) {
    return &n;
  }
  for (const Node& c : n.children) {
    if (const Node* r = root_node(c)) return r;
  }
  return nullptr;
}

// blkid's export form writes one KEY=value per line, one device per block, and puts a
// backslash before blanks, quotes and other characters a shell would read.
std::map<std::string, std::map<std::string, std::string>> parse_blkid_export(
    std::string_view text) {
  std::map<std::string, std::map<std::string, std::string>> devices;
  std::map<std::string, std::string>* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) {
      current = nullptr;
      continue;
    }
    std::string key(line.substr(0, eq));
    std::string value;
    std::string_view raw = line.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    if (key == "DEVNAME") {
      current = &devices[fs::path(value).filename().string()];
      continue;
    }
    if (current) (*current)[key] = value;
  }
  return devices;
}

bool knows_layout(const Node& n) {
  return n.fs_type || n.pt_type || n.part_type;
}

void collect_unknown(Node& n, std::vector<Node*>& out) {
  if (!knows_layout(n)) out.push_back(&n);
  for (Node& c : n.children) {
    if (c.type == "part") collect_unknown(c, out);
  }
}

// Without a udev database lsblk names no file systems; a low-level blkid probe of each
// candidate drive fills them in (it needs read access to the devices, so it may find none and
// say so with a failure status). A failing card can hold the probe until it times out; that
// drive alone is then left out of this reading, and the next reading asks again. False when
// the probe did not finish.
bool probe_with_blkid(Node& disk, const Machine& machine) {
  std::vector<Node*> unknown;
  collect_unknown(disk, unknown);
  if (unknown.empty() || !machine.run) return true;
  std::vector<std::string> argv = {"/usr/sbin/blkid", "-p", "-o", "export"};
  for (const Node* n : unknown) argv.push_back(machine.device_path(n->kname));
  std::optional<ProgramOutput> out = machine.run(argv);
  if (!out) return false;
  const auto found = parse_blkid_export(out->out);
  for (Node* n : unknown) {
    auto it = found.find(n->kname);
    if (it == found.end()) continue;
    const auto& props = it->second;
    auto get = [&](const char* key) -> std::optional<std::string> {
      auto p = props.find(key);
      if (p == props.end() || p->second.empty()) return std::nullopt;
      return p->second;
    };
    n->fs_type = get("TYPE");
    n->fs_version = get("VERSION");
    if (!n->label) n->label = get("LABEL");
    n->pt_type = get("PTTYPE");
    if (!n->part_type) n->part_type = get("PART_ENTRY_TYPE");
  }
  return true;
}

void fill_from_mounts(Node& n, const std::vector<MountEntry>& mounts) {
  if (!n.fs_type && !n.major_minor.empty()) {
    for (const MountEntry& m : mounts) {
      // A FUSE mount names its driver, not the file system on the device.
      if (m.major_minor == n.major_minor && !m.fs_type.starts_with("fuse")) {
        n.fs_type = m.fs_type;
        break;
      }
    }
  }
  for (Node& c : n.children) fill_from_mounts(c, mounts);
}

// The partition types the drive list skips or reads, in the disk utility's words.
std::optional<std::string> content_for(const std::optional<std::string>& part_type) {
  if (!part_type) return std::nullopt;
  const std::string t = lower(*part_type);
  if (t == "c12a7328-f81f-11d2-ba4b-00a0c93ec93b" || t == "0xef") return "EFI";
  if (t == "e3c9e316-0b5c-4db8-817d-f92df00215ae") return "Microsoft Reserved";
  if (t == "426f6f74-0000-11aa-aa11-00306543ecac") return "Apple_Boot";
  if (t == "7c3457ef-0000-11aa-aa11-00306543ecac") return "Apple_APFS";
  return std::nullopt;
}

std::optional<std::string> bus_for(const Node& disk) {
  if (disk.type == "loop") return "Disk Image";
  if (!disk.tran) return std::nullopt;
  const std::string t = lower(*disk.tran);
  if (t == "mmc") return "Secure Digital";
  if (t == "usb") return "USB";
  if (t == "nvme") return "PCI-Express";
  if (t == "sata") return "SATA";
  if (t == "ata") return "ATA";
  if (t == "sas") return "SAS";
  return std::nullopt;
}

std::optional<std::string> media_for(const Node& disk) {
  // Attached images have no maker or model; the disk utility calls them what they are.
  if (disk.type == "loop") return "Disk Image";
  std::string media = trim(disk.vendor.value_or(""));
  const std::string model = trim(disk.model.value_or(""));
  if (!model.empty()) media += media.empty() ? model : " " + model;
  if (media.empty()) return std::nullopt;
  return utf8_lossy(media);
}

std::optional<std::uint64_t> free_space_of(const Node& n, const Machine& machine) {
  if (n.fs_avail) return n.fs_avail;
  if (n.mount_points.empty() || !machine.free_space) return std::nullopt;
  return machine.free_space(n.mount_points.front());
}

void add_file_system(json& dict, const Node& n, const Machine& machine) {
  if (n.fs_type) {
    if (auto name = diskutil_filesystem_name(*n.fs_type, n.fs_version.value_or(""))) {
      dict["FilesystemName"] = *name;
    }
  }
  if (n.label) dict["VolumeName"] = utf8_lossy(*n.label);
  if (auto free = free_space_of(n, machine)) dict["FreeSpace"] = *free;
}

json partition_info(const Node& part, const Node& disk, const Machine& machine) {
  json info = json::object();
  info["DeviceIdentifier"] = part.kname;
  info["ParentWholeDisk"] = disk.kname;
  info["Size"] = part.size;
  info["TotalSize"] = part.size;
  if (auto content = content_for(part.part_type)) info["Content"] = *content;
  add_file_system(info, part, machine);
  return info;
}

json disk_info(const Node& disk, const Machine& machine) {
  json info = json::object();
  info["DeviceIdentifier"] = disk.kname;
  info["ParentWholeDisk"] = disk.kname;
  info["Size"] = disk.size;
  info["TotalSize"] = disk.size;
  if (auto media = media_for(disk)) info["MediaName"] = *media;
  if (auto bus = bus_for(disk)) info["BusProtocol"] = *bus;
  if (disk.rotational) info["SolidState"] = !*disk.rotational;
  info["VirtualOrPhysical"] = disk.type == "loop" ? "Virtual" : "Physical";
  add_file_system(info, disk, machine);
  return info;
}

std::vector<const Node*> partitions_of(const Node& disk) {
  std::vector<const Node*> parts;
  for (const Node& c : disk.children) {
    if (c.type == "part") parts.push_back(&c);
  }
  // A card formatted without a partition table carries its file system on the whole disk;
  // it is its own one partition, not an unreadable disk.
  if (parts.empty() && disk.fs_type && !disk.pt_type) parts.push_back(&disk);
  return parts;
}

json list_element(const Node& disk) {
  json element = json::object();
  element["DeviceIdentifier"] = disk.kname;
  element["Size"] = disk.size;
  json partitions = json::array();
  for (const Node* part : partitions_of(disk)) {
    json p = json::object();
    p["DeviceIdentifier"] = part->kname;
    p["Size"] = part->size;
    if (auto content = content_for(part->part_type)) p["Content"] = *content;
    if (part->label) p["VolumeName"] = utf8_lossy(*part->label);
    partitions.push_back(std::move(p));
  }
  element["Partitions"] = std::move(partitions);
  return element;
}

std::optional<std::string> backing_file(const Node& loop, const Machine& machine) {
  return sys_attribute(machine, loop.kname, "loop/backing_file");
}

// Which of this machine's disks the drive list offers, as the disk utility's external list.
bool is_external(const Node& disk, const Machine& machine) {
  if (disk.type != "disk" && disk.type != "loop") return false;
  if (is_never_a_drive(disk.kname) || disk.size == 0) return false;
  // A drive the scan would refuse to open is not offered.
  if (!is_raw_disk_path(disk.kname)) return false;
  if (disk.type == "loop") {
    // Only images attached from a file; installed packages mounted as squashfs are not.
    std::optional<std::string> file = backing_file(disk, machine);
    if (!file) return false;
    if (disk.fs_type == "squashfs" || file->ends_with(".snap") ||
        file->find("/snapd/") != std::string::npos) {
      return false;
    }
    return true;
  }
  const std::string tran = lower(disk.tran.value_or(""));
  return disk.removable.value_or(false) || disk.hotplug.value_or(false) || tran == "usb" ||
         tran == "mmc";
}

}  // namespace

std::optional<std::string> diskutil_filesystem_name(std::string_view fs_type,
                                                    std::string_view fs_version) {
  if (fs_type.empty()) return std::nullopt;
  if (fs_type == "vfat" || fs_type == "msdos") {
    if (fs_version == "FAT12" || fs_version == "FAT16" || fs_version == "FAT32") {
      return "MS-DOS " + std::string(fs_version);
    }
    return "MS-DOS FAT";
  }
  if (fs_type == "exfat") return "ExFAT";
  if (fs_type == "hfsplus") return "Mac OS Extended";
  if (fs_type == "apfs") return "APFS";
  if (fs_type == "ntfs" || fs_type == "ntfs3") return "Windows NT File System (NTFS)";
  return utf8_lossy(fs_type);
}

std::vector<std::string> lsblk_argv() {
  return {"/usr/bin/lsblk", "--json", "--bytes", "--output",
          "NAME,KNAME,TYPE,SIZE,RM,HOTPLUG,TRAN,VENDOR,MODEL,ROTA,FSTYPE,FSVER,LABEL,PARTTYPE,"
          "PTTYPE,MOUNTPOINTS,FSAVAIL,MAJ:MIN"};
}

std::optional<json> DiskutilAnswers::answer(std::string_view a, std::string_view b,
                                            std::string_view c) const {
  if (a == "list" && b == "-plist" && c == "external") return list_external;
  if (a != "info" || b != "-plist") return std::nullopt;
  if (c == "/") return root_info;
  auto it = info.find(c);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

DiskutilAnswers read_lsblk(std::string_view lsblk_json, const Machine& machine) {
  DiskutilAnswers answers;
  // Volume labels reach lsblk as raw bytes (FAT keeps them in the card's code page), and one
  // byte that is not UTF-8 would make the whole output unreadable JSON and empty the list.
  const json doc = json::parse(utf8_lossy(lsblk_json), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return answers;
  auto devices = doc.find("blockdevices");
  if (devices == doc.end() || !devices->is_array()) return answers;

  std::vector<Node> disks;
  for (const json& d : *devices) {
    if (std::optional<Node> n = read_node(d, 0)) disks.push_back(std::move(*n));
  }
  const std::vector<MountEntry> mounts = read_mountinfo(machine);
  for (Node& disk : disks) fill_from_sysfs(disk, machine);

  // The disk this computer runs from is its own drive, even when it hangs on USB.
  const Node* root_disk = nullptr;
  std::vector<Node*> external;
  for (Node& disk : disks) {
    if (mounts_root(disk)) {
      if (!root_disk) root_disk = &disk;
      continue;
    }
    if (is_external(disk, machine)) external.push_back(&disk);
  }
  // The probe reads the file systems themselves, so it goes before the mount table, which
  // knows a mounted file system's type but not its FAT version or label.
  std::erase_if(external, [&](Node* disk) { return !probe_with_blkid(*disk, machine); });
  for (Node& disk : disks) fill_from_mounts(disk, mounts);

  json all = json::array();
  for (const Node* disk : external) all.push_back(list_element(*disk));
  answers.list_external = json{{"AllDisksAndPartitions", std::move(all)}};

  for (const Node& disk : disks) {
    answers.info.emplace(disk.kname, disk_info(disk, machine));
    for (const Node& c : disk.children) {
      if (c.type == "part") answers.info.emplace(c.kname, partition_info(c, disk, machine));
    }
  }

  if (root_disk) {
    const Node* root = root_node(*root_disk);
    json info = json::object();
    info["DeviceIdentifier"] = root->kname;
    info["ParentWholeDisk"] = root_disk->kname;
    info["TotalSize"] = root->size;
    if (root_disk->rotational) info["SolidState"] = !*root_disk->rotational;
    add_file_system(info, *root, machine);
    answers.root_info = std::move(info);
  }
  return answers;
}

DiskutilAnswers read_diskutil_answers(const Machine& machine) {
  if (!machine.run) return {};
  std::optional<ProgramOutput> out = machine.run(lsblk_argv());
  if (!out || out->exit_status != 0) return {};
  return read_lsblk(out->out, machine);
}

DiskutilPlist diskutil_stand_in(const Machine& machine) {
  struct Reading {
    std::once_flag once;
    DiskutilAnswers answers;
  };
  auto reading = std::make_shared<Reading>();
  return [reading, machine](std::string_view a, std::string_view b,
                            std::string_view c) -> std::optional<json> {
    std::call_once(reading->once, [&] { reading->answers = read_diskutil_answers(machine); });
    return reading->answers.answer(a, b, c);
  };
}

}  // namespace tsn
