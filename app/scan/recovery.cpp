#include "app/scan/recovery.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "app/scan/history.h"
#include "base/file_io.h"
#include "base/text.h"
#include "engine/io_error.h"
#include "engine/verify.h"
#include "platform/mounts.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using R = TextResult<RecoveryResult>;

constexpr std::uint32_t kMaxNumberedName = 9999;

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool has_parent_step(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// The destination itself, or its nearest existing parent folder; what is left over is the
// part still to be made.
fs::path nearest_existing(fs::path p, fs::path& missing) {
  if (p.empty()) p = ".";
  while (!path_exists(p)) {
    fs::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == p) break;
    missing = p.filename() / missing;
    p = std::move(parent);
  }
  return p;
}

// The folder whose drive decides the refusal. A ".." in the part still to be made would lead
// somewhere else once that part exists, so it is followed here, from where the existing part
// really is: the folders to be made cannot be links, and the drive is judged where the copies
// will land, without creating anything first.
fs::path drive_check_folder(const std::string& dest) {
  fs::path missing;
  fs::path found = nearest_existing(dest, missing);
  if (!has_parent_step(missing)) return found;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(found.c_str(), nullptr), &::free);
  if (!real) return found;
  fs::path ignored;
  return nearest_existing((fs::path(real.get()) / missing).lexically_normal(), ignored);
}

// A path's components as written: the root, then the names, empty and "." steps dropped (a
// leading "." of a relative path kept); links and ".." are not resolved.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || (i == 0 && path.front() != '/'))) out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool stays_inside(std::string_view dest, std::string_view path) {
  const auto base = components(dest);
  const auto full = components(path);
  return full.size() >= base.size() && std::equal(base.begin(), base.end(), full.begin());
}

// A name from the drive as one component of a copy's path. Nothing recovered is hidden: a
// card's ".ssh" or ".config" recovered into a home folder must not quietly become that
// folder's live settings.
std::string recovered_name(std::string_view name) {
  std::string out = sanitize_file_name(name);
  if (out.front() == '.') out.front() = '_';
  return out;
}

fs::path copy_path(const fs::path& dest, const FoundFile& file) {
  fs::path path = dest;
  if (file.condition == Condition::Damaged) path /= std::string(kNeedsChecking);
  if (file.has_original_folder) {
    file.folder.for_each([&](const std::string& folder) { path /= recovered_name(folder); });
  } else {
    path /= std::string(kFoundByDeepScan);
  }
  return path / recovered_name(file.name);
}

// Opens a new file at path, or at "stem (k).ext" for the first free k from 2 to 9999; the
// chosen path replaces path. -1 when none could be made.
int create_unique(fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  const auto name_of = [&](std::uint32_t k) {
    return k == 1 ? path : path.parent_path() / fmt::format("{} ({}){}", stem, k, ext);
  };
  fs::path made;
  const int fd = create_first_free(name_of, kMaxNumberedName, made);
  if (fd >= 0) path = std::move(made);
  return fd;
}

// The file's extents in order, cut to its size, through the one buffer. Extents that hold
// less than the size give a shorter copy, which still counts.
bool copy_data(const Source& source, const FoundFile& file, int fd, Bytes& buffer) {
  std::uint64_t left = file.size;
  for (const Extent& extent : file.extents) {
    if (left == 0) break;
    std::uint64_t offset = extent.offset;
    std::uint64_t take = std::min(extent.len, left);
    while (take > 0) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(take, buffer.size()));
      std::span<std::uint8_t> chunk(buffer.data(), piece);
      if (!source.read_exact_at(offset, chunk)) return false;
      if (!write_all(fd, chunk)) return false;
      if (__builtin_add_overflow(offset, piece, &offset)) return false;
      take -= piece;
      left -= piece;
    }
  }
  return true;
}

// One file to its copy; the copy's path on success. Whatever was written of a failed copy
// stays where it is.
std::optional<std::string> recover_one(const Source& source, const std::string& dest,
                                       const FoundFile& file, Bytes& buffer) {
  fs::path path = copy_path(dest, file);
  if (!stays_inside(dest, path.native())) return std::nullopt;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::nullopt;
  const int fd = create_unique(path);
  if (fd < 0) return std::nullopt;
  if (buffer.empty()) buffer.resize(kCopyBufferBytes);
  const bool copied = copy_data(source, file, fd, buffer) && sync_fd(fd);
  ::close(fd);
  if (!copied) return std::nullopt;
  return path.string();
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

TextResult<void> make_folder_off_drive(
    const Scan& scan, const std::string& folder,
    const std::function<std::optional<std::string>(std::string_view)>& drive_of) {
  // Nothing may be created on the drive being read, not even the folder itself.
  if (scan.bsd && drive_of) {
    const auto drive = drive_of(drive_check_folder(folder).string());
    if (drive && *drive == *scan.bsd) return TextResult<void>::failure(kSameDriveText);
  }
  if (folder.find('\0') != std::string::npos) {
    return TextResult<void>::failure("Could not create the folder: " +
                                     IoError::from_errno(EINVAL).text());
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return TextResult<void>::failure(
        fmt::format("Could not create the folder: {} (os error {})", ec.message(), ec.value()));
  }
  return {};
}

void write_recovered_ids(OrderedJson& object, std::span<const std::uint64_t> ids) {
  OrderedJson list = OrderedJson::array();
  for (std::uint64_t id : ids) list.push_back(id);
  object["recovered_ids"] = std::move(list);
}

OrderedJson recovery_result_json(const RecoveryResult& result) {
  OrderedJson j = OrderedJson::object();
  j["dest"] = result.dest;
  j["display"] = result.display;
  j["recovered"] = result.recovered;
  j["intact"] = result.intact;
  j["damaged"] = result.damaged;
  j["unchecked"] = result.unchecked;
  j["failed"] = result.failed;
  j["bytes"] = result.bytes;
  j["elapsed_ms"] = result.elapsed_ms;
  write_recovered_ids(j, result.recovered_ids);
  return j;
}

void emit_recover_progress(const AppHandle& app, std::uint64_t done, std::uint64_t total,
                           std::string_view name) {
  OrderedJson j = OrderedJson::object();
  j["done"] = done;
  j["total"] = total;
  j["name"] = std::string(name);
  app.emit("recover-progress", dump_compact(j));
}

RecoveryHooks default_recovery_hooks() {
  RecoveryHooks hooks;
  hooks.display = [](const std::string& dest) { return dest; };
  hooks.drive_of = [](std::string_view path) { return device_for_path(path); };
  return hooks;
}

TextResult<RecoveryResult> recover_in_background(const AppHandle& app,
                                                 const std::shared_ptr<Scan>& scan,
                                                 const std::shared_ptr<Enhancer>& enhancer,
                                                 const std::vector<std::uint64_t>& file_ids,
                                                 const std::string& dest,
                                                 const RecoveryHooks& hooks) {
  SharedSource source = scan->source();
  if (!source) return R::failure(kNotReadingYet);
  if (auto made = make_folder_off_drive(*scan, dest, hooks.drive_of); !made) {
    return R::failure(made.error());
  }

  std::vector<FoundFile> records;
  records.reserve(file_ids.size());
  for (std::uint64_t id : file_ids) {
    if (auto file = scan->found_file(id)) records.push_back(std::move(*file));
  }
  const std::uint64_t total = records.size();

  const auto started = SteadyClock::now();
  RecoveryResult result;
  result.dest = dest;
  result.display = hooks.display ? hooks.display(dest) : dest;

  Bytes buffer;
  for (std::uint64_t i = 0; i < total; ++i) {
    FoundFile& file = records[i];
    if (file.condition == Condition::Unchecked) {
      file.condition = verify_found_file(*source, file);
      scan->set_condition(file.id, file.condition);
    }
    emit_recover_progress(app, i, total, file.name);
    auto written = recover_one(*source, dest, file, buffer);
    if (!written) {
      ++result.failed;
      continue;
    }
    if (enhancer) enhancer->remember_recovered(scan->id, file.id, std::move(*written));
    result.recovered_ids.push_back(file.id);
    ++result.recovered;
    if (__builtin_add_overflow(result.bytes, file.size, &result.bytes)) result.bytes = UINT64_MAX;
    switch (file.condition) {
      case Condition::Intact:
        ++result.intact;
        break;
      case Condition::Damaged:
        ++result.damaged;
        break;
      default:
        ++result.unchecked;
        break;
    }
  }
  emit_recover_progress(app, total, total, "");

  const auto elapsed = SteadyClock::now() - started;
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  if (result.recovered > 0) {
    record_past_recovery(app, PastRecovery{unix_seconds_now(), scan->name, result.recovered,
                                           result.bytes, result.damaged, dest});
  }
  return result;
}

TextResult<RecoveryResult> recover_files(AppState& state, const AppHandle& app,
                                         const std::shared_ptr<Enhancer>& enhancer,
                                         std::uint32_t scan_id,
                                         const std::vector<std::uint64_t>& file_ids,
                                         const std::string& dest, const RecoveryHooks& hooks) {
  auto scan = find_scan(state, scan_id);
  if (!scan) return R::failure(scan.error());
  return recover_in_background(app, scan.value(), enhancer, file_ids, dest, hooks);
}

namespace {

bool is_space_char(std::string_view ch) {
  return !ch.empty() && unicode_space_at(ch, 0) == ch.size();
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  // Split into characters first so that trimming and cutting never split one.
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Char c = decode_utf8(name, i);
    std::string ch(name.substr(i, c.len));
    i += c.len;
    const bool control = c.valid && (c.code < 0x20 || (c.code >= 0x7f && c.code <= 0x9f));
    if (control || ch == "/" || ch == ":" || ch == "\\") ch.assign(1, '_');
    chars.push_back(std::move(ch));
  }
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_space_char(chars[begin])) ++begin;
  while (end > begin && is_space_char(chars[end - 1])) --end;
  while (end > begin && chars[end - 1] == ".") --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (out.size() + chars[i].size() > 240) break;
    out += chars[i];
  }
  if (out.empty()) out.assign(1, '_');
  return out;
}

}  // namespace tsn
