/*
 * Builds the drive list from answers to disk-utility questions asked through a DiskutilPlist
 * callable. list_disks asks for the external list once, turns each listed whole disk into a
 * SourceInfo with external_disk, which asks for "info" on the disk and on each partition it reads,
 * and then appends the drive holding "/" from internal_disk. The small readers take typed values
 * out of the JSON dictionaries and treat any mismatch as missing, so a malformed answer drops one
 * field or one disk instead of failing the list. The Machine overloads build the callable with
 * diskutil_stand_in.
 */
#include "platform/drives.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "platform/diskutil.h"

namespace tsn {
namespace {

using nlohmann::json;

// The disk utility's values are read by type: a key that is absent or holds another type
// counts as missing, and so does an integer below zero or a fraction.
std::optional<std::uint64_t> unsigned_number(const json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Integers that fit can be held as either signed or unsigned JSON numbers, so both are accepted;
  // a signed value such as -1 falls through to none.
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// An empty string is still returned here; non_empty_text is the variant that treats it as missing.
std::optional<std::string> text(const json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Treating "" as missing lets callers' value_or fallbacks apply to blank fields too.
std::optional<std::string> non_empty_text(const json& dict, const char* key) {
  std::optional<std::string> t = text(dict, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::optional<bool> flag(const json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Returns a pointer into dict, valid only while dict lives; null for an absent key or a non-array
// value.
const json* array(const json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_array()) return nullptr;
  return &*it;
}

template <class T>
std::optional<T> first_of(std::optional<T> a, std::optional<T> b) {
  // The first value wins whenever it is present, even when it is zero.
  return a ? a : b;
}

// Answers with an empty callable, no answer, or a non-object answer all become none, so callers
// can read the result as a dictionary without further checks.
std::optional<json> ask(const DiskutilPlist& diskutil_plist, std::string_view a, std::string_view b,
                        std::string_view c) {
  if (!diskutil_plist) return std::nullopt;
  std::optional<json> answer = diskutil_plist(a, b, c);
  if (!answer || !answer->is_object()) return std::nullopt;
  return answer;
}

// Separator placed between the parts of a detail line.
constexpr std::string_view kDot = " \u00B7 ";
// What the list says of a file system it cannot name, on any drive.
constexpr std::string_view kUnreadableFormat = "Unreadable format";

// A list element without an identifier or whose info question fails is left out of the drive list
// entirely.
std::optional<SourceInfo> external_disk(const DiskutilPlist& diskutil_plist, const json& element) {
  const std::optional<std::string> id = non_empty_text(element, "DeviceIdentifier");
  if (!id) return std::nullopt;
  const std::optional<json> info = ask(diskutil_plist, "info", "-plist", *id);
  if (!info) return std::nullopt;

  // Prefers the info answer's TotalSize, falls back to the list's Size, and is 0 when neither is a
  // non-negative integer.
  const std::uint64_t total =
      first_of(unsigned_number(*info, "TotalSize"), unsigned_number(element, "Size")).value_or(0);
  const std::string media = trim(non_empty_text(*info, "MediaName").value_or("External drive"));
  const std::string bus = text(*info, "BusProtocol").value_or("");
  const bool solid = flag(*info, "SolidState").value_or(false);

  bool is_virtual = false;
  // Virtual disks are kept only on the Disk Image bus; any other virtual device is dropped here.
  if (text(*info, "VirtualOrPhysical") == "Virtual") {
    if (bus != "Disk Image") return std::nullopt;
    is_virtual = true;
  }

  std::optional<std::string> fs;
  std::optional<std::string> vol;
  std::optional<std::uint64_t> used;
  // Partitions are walked in order and the file system, volume name and used space are each taken
  // from the first partition that supplies them; later partitions never overwrite an earlier
  // value.
  if (const json* partitions = array(element, "Partitions")) {
    for (const json& part : *partitions) {
      if (!part.is_object()) continue;
      const std::optional<std::string> pid = non_empty_text(part, "DeviceIdentifier");
      if (!pid) continue;
      const std::string content = text(part, "Content").value_or("");
      // These partition contents are skipped before any info question, so they never give a file
      // system, name or used figure.
      if (content == "EFI" || content == "Microsoft Reserved" || content == "Apple_Boot") continue;
      if (content == "Apple_APFS") {
        // An APFS partition sets the file system without asking for its info, so it supplies no
        // volume name or used space; names may still come from APFSVolumes below.
        if (!fs) fs = "APFS";
        continue;
      }
      const std::optional<json> pinfo = ask(diskutil_plist, "info", "-plist", *pid);
      if (!pinfo) continue;
      if (!fs) {
        if (std::optional<std::string> name = non_empty_text(*pinfo, "FilesystemName")) {
          fs = filesystem_label(*name);
        }
      }
      if (!vol) {
        vol = non_empty_text(*pinfo, "VolumeName");
        if (!vol) vol = non_empty_text(part, "VolumeName");
      }
      if (!used) {
        const std::optional<std::uint64_t> size = unsigned_number(*pinfo, "TotalSize");
        const std::optional<std::uint64_t> free = unsigned_number(*pinfo, "FreeSpace");
        // Free space above the size is clamped to 0 used rather than wrapping; for size 100 and
        // free 30, used is 70.
        if (size && free) used = *free > *size ? 0 : *size - *free;
      }
    }
  }
  if (!vol) {
    if (const json* volumes = array(element, "APFSVolumes")) {
      for (const json& v : *volumes) {
        if (!v.is_object()) continue;
        if ((vol = non_empty_text(v, "VolumeName"))) break;
      }
    }
  }
  // Only disk images with a file system the scan can walk are worth offering.
  if (is_virtual && (!fs || *fs == "APFS")) return std::nullopt;

  SourceKind kind;
  std::string reader;
  const std::string media_lower = lower(media);
  // The order of tests matters: the bus decides first, then a case-insensitive search of the media
  // name for "sd", "card" or "reader" (any name containing those letters), then solid state. A
  // solid-state disk of 128,000,000,000 bytes becomes ExternalSsd; a spinning one of
  // 120,000,000,000 bytes stays UsbDrive because only totals above 160,000,000,000 count as
  // HardDrive.
  if (bus == "Secure Digital") {
    kind = SourceKind::SdCard;
    reader = "Built-in reader";
  } else if (bus == "Disk Image") {
    kind = SourceKind::DiskImage;
  } else if (media_lower.find("sd") != std::string::npos ||
             media_lower.find("card") != std::string::npos ||
             media_lower.find("reader") != std::string::npos) {
    kind = SourceKind::SdCard;
    reader = "USB reader";
  } else if (solid) {
    kind = total > 64'000'000'000ULL ? SourceKind::ExternalSsd : SourceKind::UsbDrive;
  } else {
    kind = total > 160'000'000'000ULL ? SourceKind::HardDrive : SourceKind::UsbDrive;
  }

  // Detail is the kind label, kDot, the file-system label, and for SD cards kDot and the reader
  // text, e.g. "SD card", kDot, "FAT32", kDot, "USB reader".
  const std::string fs_text = fs.value_or(std::string(kUnreadableFormat));
  std::string detail = fmt::format("{}{}{}", source_kind_label(kind), kDot, fs_text);
  if (kind == SourceKind::SdCard) detail += fmt::format("{}{}", kDot, reader);

  Chance chance;
  if (kind == SourceKind::HardDrive) {
    chance = Chance::Good;
  } else if (kind == SourceKind::ExternalSsd) {
    chance = Chance::Varies;
  } else {
    // Kinds other than hard drive and external SSD, disk images included, rate High when the file
    // system is unknown, FAT-family or exFAT, and Good otherwise; the check relies on
    // filesystem_label having turned "ExFAT" into "exFAT".
    const bool fat = !fs || fs->starts_with("FAT") || *fs == "exFAT";
    chance = fat ? Chance::High : Chance::Good;
  }

  // Without a volume name the trimmed media name is shown; external entries are never marked
  // internal.
  return SourceInfo{*id, vol.value_or(media), kind, std::move(detail), total, used, chance, false};
}

// No answer about "/" means the list simply has no internal entry.
std::optional<SourceInfo> internal_disk(const DiskutilPlist& diskutil_plist) {
  const std::optional<json> info = ask(diskutil_plist, "info", "-plist", "/");
  if (!info) return std::nullopt;
  const std::uint64_t total = unsigned_number(*info, "TotalSize").value_or(0);
  // APFSContainerFree is preferred over FreeSpace when both are present.
  const std::optional<std::uint64_t> free =
      first_of(unsigned_number(*info, "APFSContainerFree"), unsigned_number(*info, "FreeSpace"));
  // The first whole disk's kernel name stands in when the answer names none.
  std::string id = non_empty_text(*info, "ParentWholeDisk").value_or("sda");
  // "Computer" stands in when the root file system carries no label.
  std::string name = non_empty_text(*info, "VolumeName").value_or("Computer");
  // Only an explicit true says SSD; a missing or false flag reads as "drive".
  const std::string_view storage = flag(*info, "SolidState") == true ? "SSD" : "drive";
  const std::optional<std::string> fs_name = non_empty_text(*info, "FilesystemName");
  const std::string fs = fs_name ? filesystem_label(*fs_name) : std::string(kUnreadableFormat);
  std::optional<std::uint64_t> used;
  // Without any free figure used stays none; the same clamp as for external partitions applies.
  if (free) used = *free > total ? 0 : total - *free;
  // The detail reads "Internal SSD" or "Internal drive", then kDot and the file-system label; this
  // entry always carries Chance::Low and internal true.
  return SourceInfo{std::move(id),
                    std::move(name),
                    SourceKind::ThisMac,
                    fmt::format("Internal {}{}{}", storage, kDot, fs),
                    total,
                    used,
                    Chance::Low,
                    true};
}

}  // namespace

std::string_view source_kind_text(SourceKind kind) {
  switch (kind) {
    case SourceKind::SdCard:
      return "sd_card";
    case SourceKind::UsbDrive:
      return "usb_drive";
    case SourceKind::HardDrive:
      return "hard_drive";
    case SourceKind::ExternalSsd:
      return "external_ssd";
    case SourceKind::ThisMac:
      return "this_mac";
    case SourceKind::DiskImage:
      return "disk_image";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a raw byte.
  return "usb_drive";
}

std::string_view source_kind_label(SourceKind kind) {
  switch (kind) {
    case SourceKind::SdCard:
      return "SD card";
    case SourceKind::UsbDrive:
      return "USB drive";
    case SourceKind::HardDrive:
      return "Hard drive";
    case SourceKind::ExternalSsd:
      return "External SSD";
    case SourceKind::ThisMac:
      // Empty because internal_disk writes its own detail instead of using a kind label.
      return "";
    case SourceKind::DiskImage:
      return "Disk image";
  }
  return "";
}

std::string_view chance_text(Chance chance) {
  switch (chance) {
    case Chance::High:
      return "high";
    case Chance::Good:
      return "good";
    case Chance::Varies:
      return "varies";
    case Chance::Low:
      return "low";
  }
  // Fallback for a value outside the enumerators.
  return "low";
}

std::string filesystem_label(std::string_view filesystem_name) {
  if (filesystem_name == "ExFAT") return "exFAT";
  if (filesystem_name == "MS-DOS FAT32") return "FAT32";
  if (filesystem_name == "MS-DOS FAT16") return "FAT16";
  if (filesystem_name == "MS-DOS FAT12") return "FAT12";
  if (filesystem_name == "Mac OS Extended (Journaled)" || filesystem_name == "Mac OS Extended" ||
      filesystem_name == "Journaled HFS+") {
    return "Mac OS Extended";
  }
  // Names not matched above pass through unchanged, so a Linux type name stays as it is.
  return std::string(filesystem_name);
}

namespace {

// True when the length lies in [min, max] and every character lies in [lo, hi]; an empty s fails
// whenever min is at least 1.
bool all_in(std::string_view s, std::size_t min, std::size_t max, char lo, char hi) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return c >= lo && c <= hi; });
}

}  // namespace

bool is_raw_disk_path(std::string_view name) {
  // The first matching prefix decides: "sdb" passes, "sdb1" fails on the digit, and "xvda" reaches
  // the "xvd" case because it starts with neither "sd" nor "vd".
  for (std::string_view prefix : {"sd", "vd", "xvd"}) {
    if (name.starts_with(prefix)) return all_in(name.substr(prefix.size()), 1, 3, 'a', 'z');
  }
  if (name.starts_with("mmcblk")) return all_in(name.substr(6), 1, 4, '0', '9');
  if (name.starts_with("loop")) return all_in(name.substr(4), 1, 4, '0', '9');
  // Needs digits, an 'n', then digits: "nvme0n1" passes, while "nvme0n1p1" fails because "1p1" is
  // not all digits.
  if (name.starts_with("nvme")) {
    const std::string_view rest = name.substr(4);
    const std::size_t n = rest.find('n');
    return n != std::string_view::npos && all_in(rest.substr(0, n), 1, 4, '0', '9') &&
           all_in(rest.substr(n + 1), 1, 4, '0', '9');
  }
  return false;
}

std::vector<SourceInfo> list_disks(const DiskutilPlist& diskutil_plist) {
  std::vector<SourceInfo> disks;
  // A failed or malformed list question still yields the internal entry alone; non-object elements
  // are skipped.
  if (std::optional<json> list = ask(diskutil_plist, "list", "-plist", "external")) {
    if (const json* all = array(*list, "AllDisksAndPartitions")) {
      for (const json& element : *all) {
        if (!element.is_object()) continue;
        if (std::optional<SourceInfo> disk = external_disk(diskutil_plist, element)) {
          disks.push_back(std::move(*disk));
        }
      }
    }
  }
  if (std::optional<SourceInfo> own = internal_disk(diskutil_plist)) {
    disks.push_back(std::move(*own));
  }
  return disks;
}

std::vector<SourceInfo> list_disks(const Machine& machine) {
  return list_disks(diskutil_stand_in(machine));
}

std::vector<SourceInfo> list_disks() {
  return list_disks(this_machine());
}

}  // namespace tsn
