#include "app/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/folders.h"
#include "platform/machine.h"
#include "platform/mounts.h"

namespace tsn {
namespace fs = std::filesystem;

namespace {

// A path's components as the breadcrumb names them: "/" for the root, "." only at the start
// of a relative path, ".." kept, empty parts and inner "." dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.emplace_back("/");
    i = 1;
  }
  bool first = true;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    if (!part.empty() && !(part == "." && !(first && out.empty()))) out.emplace_back(part);
    if (!part.empty()) first = false;
    i = next + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// The mount folder's name when the path lies in one of the places removable drives are
// mounted (/media/USER/X, /run/media/USER/X, /mnt/X); empty when the path stops at the
// place itself.
std::optional<std::string> mount_folder_name(const std::vector<std::string>& parts,
                                             const std::string& user) {
  auto name_at = [&](std::size_t index) {
    return index < parts.size() ? parts[index] : std::string();
  };
  if (parts.size() >= 2 && parts[0] == "/") {
    if (parts[1] == "mnt") return name_at(2);
    if (!user.empty() && parts[1] == "media" && parts.size() >= 3 && parts[2] == user) {
      return name_at(3);
    }
    if (!user.empty() && parts[1] == "run" && parts.size() >= 4 && parts[2] == "media" &&
        parts[3] == user) {
      return name_at(4);
    }
  }
  return std::nullopt;
}

// udev writes unsafe bytes of a label as "\xHH".
std::string decode_udev_label(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16));
      i += 3;
      continue;
    }
    out += name[i];
  }
  return out;
}

}  // namespace

ShellFolders ShellFolders::for_identifier(std::string_view identifier) {
  ShellFolders folders;
  if (auto data = xdg_data_home()) folders.data = *data / identifier;
  if (auto cache = xdg_cache_home()) folders.cache = *cache / identifier;
  return folders;
}

std::string computer_drive_name() {
  // The device mounted on "/", from the kernel's mount table, matched against the labels
  // udev publishes in /dev/disk/by-label.
  std::string device;
  for (const MountEntry& mount : read_mountinfo()) {
    if (mount.mount_point == "/") device = mount.source;
  }
  std::error_code ec;
  if (!device.empty() && device.front() == '/') {
    auto device_id = fs::canonical(device, ec);
    if (!ec) {
      for (const auto& entry :
           fs::directory_iterator(this_machine().device_path("disk/by-label"), ec)) {
        std::error_code link_ec;
        auto target = fs::canonical(entry.path(), link_ec);
        if (!link_ec && target == device_id) {
          return decode_udev_label(entry.path().filename().string());
        }
      }
    }
  }
  return "Computer";
}

FolderEnv FolderEnv::current() {
  FolderEnv out;
  out.home = home_from_env();
  out.user = user_name();
  out.computer_name = computer_drive_name();
  out.free_space = [](const fs::path& folder) { return system_free_space(folder.string()); };
  return out;
}

std::string free_space_text(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000'000ULL) return fmt::format("{:.2f} TB", value / 1e12);
  if (bytes >= 1'000'000'000ULL) return fmt::format("{:.0f} GB", value / 1e9);
  return fmt::format("{:.0f} MB", value / 1e6);
}

FolderInfo folder_info(std::string_view path, const FolderEnv& env) {
  FolderInfo info;
  info.path = utf8_lossy(path);
  const auto parts = components(info.path);

  // Breadcrumb: below the home folder when the path lies under it, whole components compared.
  const auto home_parts = env.home ? components(env.home->string()) : std::vector<std::string>{};
  bool under_home = home_parts.size() <= parts.size();
  for (std::size_t i = 0; under_home && i < home_parts.size(); ++i) {
    under_home = home_parts[i] == parts[i];
  }
  // Elsewhere the root is left out; a relative path has none, so all of it is shown.
  const std::size_t root = !parts.empty() && parts.front() == "/" ? 1 : 0;
  info.display = join(parts, under_home ? home_parts.size() : root, " \u203a ");

  std::string volume_name;
  if (auto mount_name = mount_folder_name(parts, env.user)) {
    volume_name = *mount_name;
  } else {
    volume_name = env.computer_name;
  }
  info.volume = volume_name;

  // A path the system cannot take (an inner NUL) is not measured.
  if (path.find('\0') != std::string_view::npos || !env.free_space) return info;

  // Measure the nearest folder that exists: a destination need not exist yet.
  fs::path measured(path);
  for (fs::path candidate(path);;) {
    struct stat st {};
    if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0) {
      measured = candidate;
      break;
    }
    fs::path parent = candidate.parent_path();
    if (parent == candidate || candidate.empty()) break;
    candidate = parent;
  }
  if (auto free = env.free_space(measured)) {
    info.volume = fmt::format("{} \u00b7 {} free", volume_name, free_space_text(*free));
  }
  return info;
}

Json folder_info_json(const FolderInfo& info) {
  Json out = Json::object();
  out["path"] = info.path;
  out["display"] = info.display;
  out["volume"] = info.volume;
  return out;
}

Json folder_target_json(const FolderTarget& target) {
  Json out = Json::object();
  out["bsd"] = target.bsd;
  out["name"] = target.name;
  out["total"] = target.total;
  out["folder"] = target.folder;
  return out;
}

Json source_info_json(const SourceInfo& info) {
  Json out = Json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["kind"] = source_kind_text(info.kind);
  out["detail"] = info.detail;
  out["total"] = info.total;
  out["used"] = info.used ? Json(*info.used) : Json(nullptr);
  out["chance"] = chance_text(info.chance);
  out["internal"] = info.internal;
  return out;
}

DriveAccess DriveAccess::current() {
  DriveAccess drives;
  drives.list_disks = [] { return tsn::list_disks(); };
  drives.device_for_path = [](std::string_view path) { return tsn::device_for_path(path); };
  drives.disks_for_path = [](std::string_view path) { return tsn::disks_for_path(path); };
  drives.disks_for_descriptor = [](int fd) { return tsn::disks_for_descriptor(fd); };
  drives.mount_point_for_path = [](std::string_view path) {
    return tsn::mount_point_for_path(path);
  };
  drives.mount_root_for_path = [](std::string_view path) { return tsn::mount_root_for_path(path); };
  return drives;
}

TextResult<FolderTarget> resolve_folder_target(std::string_view path, const DriveAccess& drives) {
  using R = TextResult<FolderTarget>;
  // The mount table names mount points by their real paths, so a folder reached through a
  // symbolic link is resolved first; otherwise it would lose its place below the mount point
  // and the whole card would be reviewed instead. A path the system cannot take stays as it
  // is and is refused below.
  std::string real(path);
  if (path.find('\0') == std::string_view::npos) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(real.c_str(), nullptr), &::free);
    if (resolved) real = resolved.get();
  }

  const std::optional<std::string> device = drives.device_for_path(real);
  if (!device) return R::failure("That folder is not on a drive Tessarin can scan.");
  const std::vector<SourceInfo> disks = drives.list_disks();
  const auto entry = std::find_if(disks.begin(), disks.end(),
                                  [&](const SourceInfo& disk) { return disk.id == *device; });
  if (entry == disks.end()) return R::failure("That folder is not on a card or USB drive.");
  if (entry->internal) {
    return R::failure(
        "Folders on this computer's own drive cannot be scanned yet. Choose a folder on a card "
        "or USB drive.");
  }
  const std::optional<std::string> mount_point = drives.mount_point_for_path(real);
  // A bind mount or a btrfs subvolume shows a folder of its file system, not its top.
  const std::optional<std::string> mount_root =
      drives.mount_root_for_path ? drives.mount_root_for_path(real) : std::string("/");
  if (!mount_point || !mount_root) {
    return R::failure("Could not find where that drive is mounted.");
  }

  // Whole components: /media/bob/CARD does not hold /media/bob/CARD2. A path the mount point
  // does not hold counts as the mount point itself.
  const auto parts = components(utf8_lossy(real));
  const auto mount_parts = components(*mount_point);
  const bool held = mount_parts.size() <= parts.size() &&
                    std::equal(mount_parts.begin(), mount_parts.end(), parts.begin());
  std::vector<std::string> place = components(*mount_root);
  if (!place.empty() && place.front() == "/") place.erase(place.begin());
  if (held) place.insert(place.end(), parts.begin() + mount_parts.size(), parts.end());
  return FolderTarget{entry->id, entry->name, entry->total, join(place, 0, "/")};
}

}  // namespace tsn
