#include "app/scan/recovery.h"

#include <fcntl.h>
#include <stdio.h>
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
#include "base/bytes.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/unreadable_sectors.h"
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

// A name from the drive as one component of a copy's path. Nothing recovered is hidden: a
// card's ".ssh" or ".config" recovered into a home folder must not quietly become that
// folder's live settings.
std::string recovered_name(std::string_view name) {
  std::string out = sanitize_file_name(name);
  if (out.front() == '.') out.front() = '_';
  return out;
}

// The folders a copy goes into below the destination, outermost first, as they are named
// before any of them is found taken.
std::vector<std::string> copy_folders(const FoundFile& file, bool damaged) {
  std::vector<std::string> folders;
  if (damaged) folders.emplace_back(kNeedsChecking);
  if (file.has_original_folder) {
    file.folder.for_each(
        [&](const std::string& folder) { folders.push_back(recovered_name(folder)); });
  } else {
    folders.emplace_back(kFoundByDeepScan);
  }
  return folders;
}

// The folder a copy goes into, opened one step at a time below the destination and never
// through a link: a card's folder named like a link, or like a file already there, becomes
// "name (2)" and so on. Its path goes in path.
Fd open_copy_folder(int dest, const FoundFile& file, bool damaged, fs::path& path) {
  Fd folder(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
  for (const std::string& name : copy_folders(file, damaged)) {
    if (folder.get() < 0) break;
    const auto name_of = [&name](std::uint32_t k) {
      return k == 1 ? name : fmt::format("{} ({})", name, k);
    };
    std::string made;
    folder = Fd(open_or_make_folder(folder.get(), name_of, kMaxNumberedName, made));
    path /= made;
  }
  return folder;
}

// The names a copy of name may take in a folder: name itself, then "stem (k).ext" for k from 2
// to 9999.
std::function<std::string(std::uint32_t)> numbered_names(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  std::string ext = has_ext ? name.substr(dot) : std::string();
  return [name, stem = std::move(stem), ext = std::move(ext)](std::uint32_t k) {
    return k == 1 ? name : fmt::format("{} ({}){}", stem, k, ext);
  };
}

// Opens a new file named name in the folder, or "stem (k).ext" for the first free k from 2 to
// 9999; the name chosen goes in made. -1 when none could be made.
int create_unique(int folder, const std::string& name, std::string& made) {
  return create_first_free(folder, numbered_names(name), kMaxNumberedName, made);
}

// Moves the file `from_name` in folder `from` into folder `to` under the first free of the
// numbered names of `name`, as create_unique names a new copy: never over anything there, a
// link included. The name taken goes in made; false with errno set when none could be had.
bool move_unique(int from, const std::string& from_name, int to, const std::string& name,
                 std::string& made) {
  const auto name_of = numbered_names(name);
  for (std::uint32_t k = 1; k <= kMaxNumberedName; ++k) {
    std::string wanted = name_of(k);
    if (::renameat2(from, from_name.c_str(), to, wanted.c_str(), RENAME_NOREPLACE) == 0) {
      made = std::move(wanted);
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system that cannot promise to replace nothing (some network and FUSE ones): the
    // name is taken as a new copy takes it, and the copy renamed over the empty file made.
    const Fd held(create_first_free(to, name_of, kMaxNumberedName, made));
    if (held.get() < 0) return false;
    if (::renameat(from, from_name.c_str(), to, made.c_str()) == 0) return true;
    const int err = errno;
    (void)::unlinkat(to, made.c_str(), 0);
    errno = err;
    return false;
  }
  errno = EEXIST;
  return false;
}

// How one piece of a copy was read.
enum class PieceRead {
  Whole,
  // Every sector that reads, and zeros for those that do not.
  Around,
  Failed,
};

// Fills chunk from offset with one read when it reads, so a sound copy costs what it always
// did; else with every sector that reads and zeros for those that do not, read around a patch
// already known without a first read that would stop short at it. Failed for what no smaller
// read mends, and for a source that no longer reads at all from somewhere in the chunk to its
// end, as a card pulled from its reader does: `kept` is then how much of the chunk, from its
// start, is the card's own bytes. A bad tail, after which nothing lies, is read around as any
// other patch.
PieceRead read_piece(const UnreadableSectors& source, std::uint64_t offset,
                     std::span<std::uint8_t> chunk, std::size_t& kept) {
  kept = 0;
  if (!source.meets(offset, saturating_add(offset, chunk.size()))) {
    const Status read = source.read_exact_at(offset, chunk);
    if (read) return PieceRead::Whole;
    if (!is_sector_fault(read.error())) return PieceRead::Failed;
  }
  auto unread = source.read_around(offset, chunk);
  if (!unread) return PieceRead::Failed;
  if (unread.value().empty()) return PieceRead::Whole;
  const Stretch last = unread.value().back();
  const std::optional<Patch> patch = source.patch_at(offset + last.from);
  if (patch && source.is_dead_end(*patch)) {
    kept = static_cast<std::size_t>(unread.value().front().from);
    return PieceRead::Failed;
  }
  return PieceRead::Around;
}

// The file's extents in order, cut to its size and to what the source holds, through the one
// buffer. Extents that hold less give a shorter copy, which
// still counts. A record that claims more than the source (the same bytes many times over)
// never turns a card into a larger copy. Sectors that do not read are written as zeros, and
// `unreadable` set. On failure dest_error is the write's errno, or 0 when it was the source
// that could not be read.
bool copy_data(const UnreadableSectors& source, const FoundFile& file, int fd, Bytes& buffer,
               bool& unreadable, int& dest_error) {
  std::uint64_t left = std::min(file.size, source.size());
  for (const Extent& extent : file.extents) {
    if (left == 0) break;
    std::uint64_t offset = extent.offset;
    std::uint64_t take = std::min(extent.len, left);
    while (take > 0) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(take, buffer.size()));
      std::span<std::uint8_t> chunk(buffer.data(), piece);
      std::size_t kept = 0;
      const PieceRead read = read_piece(source, offset, chunk, kept);
      if (read == PieceRead::Failed) {
        // What read before the card went is left as a failed copy's bytes always are.
        (void)write_all(fd, chunk.first(kept));
        return false;
      }
      unreadable = unreadable || read == PieceRead::Around;
      if (!write_all(fd, chunk)) {
        dest_error = errno;
        return false;
      }
      if (__builtin_add_overflow(offset, piece, &offset)) return false;
      take -= piece;
      left -= piece;
    }
  }
  return true;
}

// How one copy ended: its path when it was written whole (with zeros for any sectors that did
// not read, and then `unreadable`); else why the destination refused it, or 0 when the card
// could not be read.
struct CopyEnd {
  std::optional<std::string> path;
  bool unreadable = false;
  int dest_error = 0;
};

CopyEnd refused_by_destination() {
  CopyEnd end;
  end.dest_error = errno != 0 ? errno : EIO;
  return end;
}

// Puts a copy found damaged on the way, named name in folder (at path), where damaged copies go,
// under the first free name there; answers its path, where it stays when it cannot be moved.
fs::path move_to_damaged(int dest, const std::string& dest_path, const FoundFile& file, int folder,
                         const fs::path& path, const std::string& name) {
  fs::path moved_path = dest_path;
  const Fd damaged = open_copy_folder(dest, file, true, moved_path);
  std::string moved;
  if (damaged.get() >= 0 &&
      move_unique(folder, name, damaged.get(), recovered_name(file.name), moved)) {
    return moved_path / moved;
  }
  log_error("moving a damaged copy to " + std::string(kNeedsChecking), os_error_text(errno));
  return path / name;
}

// One file to its copy. Whatever was written of a failed copy stays where it is; a copy that
// failed before its first byte leaves no file. A copy that met sectors that do not read, of a
// file not yet known damaged, is moved where the damaged ones go.
CopyEnd recover_one(const UnreadableSectors& source, int dest, const std::string& dest_path,
                    const FoundFile& file, Bytes& buffer) {
  const bool damaged = file.condition == Condition::Damaged;
  fs::path path = dest_path;
  const Fd folder = open_copy_folder(dest, file, damaged, path);
  if (folder.get() < 0) return refused_by_destination();
  std::string name;
  const Fd copy(create_unique(folder.get(), recovered_name(file.name), name));
  if (copy.get() < 0) return refused_by_destination();
  if (buffer.empty()) buffer.resize(kCopyBufferBytes);
  CopyEnd end;
  bool copied = copy_data(source, file, copy.get(), buffer, end.unreadable, end.dest_error);
  if (copied && !sync_fd(copy.get())) {
    end.dest_error = errno;
    copied = false;
  }
  if (!copied) {
    // Judged by the file itself: a write cut short by a full drive leaves bytes behind too.
    struct stat st {};
    if (::fstat(copy.get(), &st) == 0 && st.st_size == 0) {
      (void)::unlinkat(folder.get(), name.c_str(), 0);
    }
    return end;
  }
  end.path =
      (end.unreadable && !damaged ? move_to_damaged(dest, dest_path, file, folder.get(), path, name)
                                  : path / name)
          .string();
  return end;
}

// Errors after which no later copy can land in the destination either: it is full, read-only,
// gone or unplugged. Trying the rest would only read the card for nothing and then blame it.
bool destination_lost(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case ENOENT:
    case ESTALE:
    case EIO:
    case ENODEV:
    case ENXIO:
    case ENOTCONN:
      return true;
    default:
      return false;
  }
}

// Whether a file can be made in the folder at all, found by making one and removing it: only
// the system knows every reason it may refuse (a read-only mount, permissions, an access list,
// no free entries). 0 when it can, else why not.
int cannot_create_in(int folder) {
  const auto name_of = [](std::uint32_t k) {
    return fmt::format(".tessarin-write-check-{}-{}", ::getpid(), k);
  };
  std::string made;
  const Fd probe(create_first_free(folder, name_of, kMaxNumberedName, made));
  if (probe.get() < 0) return errno;
  // The copies can still go ahead; the file left behind is only worth a line for support.
  if (::unlinkat(folder, made.c_str(), 0) != 0) {
    log_error("removing the write check " + made, os_error_text(errno));
  }
  return 0;
}

bool holds_drive(const std::vector<std::string>& drives, const std::string& drive) {
  return std::find(drives.begin(), drives.end(), drive) != drives.end();
}

bool on_scanned_drive(const Scan& scan, const std::string& folder, const DrivesOf& drives_of) {
  if (!scan.bsd || !drives_of) return false;
  return holds_drive(drives_of(folder), *scan.bsd);
}

// Why copies may not go below an opened folder, if they may not. A folder whose drive cannot be
// told may be the very drive being read, so it is refused rather than let through.
std::optional<std::string> refused_as_opened(const Scan& scan, int folder,
                                             const DrivesOfOpened& drives_of) {
  if (!scan.bsd) return std::nullopt;
  const std::optional<std::vector<std::string>> drives =
      drives_of ? drives_of(folder) : std::nullopt;
  if (!drives) return kDriveUnknownText;
  if (holds_drive(*drives, *scan.bsd)) return kSameDriveText;
  return std::nullopt;
}

std::string could_not_create(int err) {
  return fmt::format("Could not create the folder: {}", os_error_text(err));
}

// The destination made and opened for the copies, or the command's error. Every copy is made
// below this descriptor, so it is the opened folder that is judged, by its own device: a path
// checked before it was opened may lead elsewhere by then (a link changed, a drive mounted
// over it). A folder no file can be created in is refused here, before a single file is read.
TextResult<Fd> open_destination(const Scan& scan, const std::string& dest,
                                const RecoveryHooks& hooks) {
  using D = TextResult<Fd>;
  if (auto made = make_folder_off_drive(scan, dest, hooks.drives_of); !made) {
    return D::failure(made.error());
  }
  Fd folder(open_folder(dest));
  if (folder.get() < 0) return D::failure(could_not_create(errno));
  if (auto refused = refused_as_opened(scan, folder.get(), hooks.drives_of_opened)) {
    return D::failure(std::move(*refused));
  }
  if (const int err = cannot_create_in(folder.get()); err != 0) {
    return D::failure(could_not_create(err));
  }
  return folder;
}

void count_recovered(RecoveryResult& result, const FoundFile& file) {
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

// A file the destination would not take. True when it can take no more at all.
bool count_refused(RecoveryResult& result, int err) {
  ++result.dest_failed;
  const bool lost = destination_lost(err);
  if (!result.dest_error || lost) result.dest_error = os_error_description(err);
  return lost;
}

// Stores the file damaged, in the scan and in the recovery's own record of it.
void store_damaged(Scan& scan, FoundFile& file) {
  const std::pair<std::uint64_t, Condition> damaged{file.id, Condition::Damaged};
  scan.store_verdicts({&damaged, 1});
  file.condition = Condition::Damaged;
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

TextResult<void> make_folder_off_drive(const Scan& scan, const std::string& folder,
                                       const DrivesOf& drives_of) {
  // Nothing may be created on the drive being read, not even the folder itself.
  if (on_scanned_drive(scan, drive_check_folder(folder).string(), drives_of)) {
    return TextResult<void>::failure(kSameDriveText);
  }
  if (folder.find('\0') != std::string::npos)
    return TextResult<void>::failure(could_not_create(EINVAL));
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
  j["dest_failed"] = result.dest_failed;
  j["dest_error"] = result.dest_error ? OrderedJson(*result.dest_error) : OrderedJson(nullptr);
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
  hooks.drives_of = [](std::string_view path) { return disks_for_path(path); };
  hooks.drives_of_opened = [](int folder) { return disks_for_descriptor(folder); };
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
  // The scan's record of the sectors that do not read, or one of the recovery's own over a
  // source that keeps none: a patch met by one copy is never asked for by the next.
  const std::shared_ptr<const UnreadableSectors> record = unreadable_sectors_over(source);
  auto dest_dir = open_destination(*scan, dest, hooks);
  if (!dest_dir) return R::failure(dest_dir.error());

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
    if (file.condition == Condition::Unchecked && !file_meets(file, *record)) {
      const std::pair<std::uint64_t, Condition> verdict{file.id, verify_found_file(*record, file)};
      // The checker may have found the file damaged while this check ran; that stands.
      const bool stored = scan->store_verdicts({&verdict, 1}).front();
      file.condition = stored ? verdict.second : Condition::Damaged;
    }
    // Sectors of it known not to read, before or by its check: its copy is made where damaged
    // ones go from the start.
    if (file.condition != Condition::Damaged && file_meets(file, *record)) {
      store_damaged(*scan, file);
    }
    emit_recover_progress(app, i, total, file.name);
    const CopyEnd end = recover_one(*record, dest_dir.value().get(), dest, file, buffer);
    // A copy that met sectors that do not read holds zeros for them; one that failed for them
    // (a card pulled out) holds what read before: damaged either way.
    if (end.unreadable || (!end.path && file_meets(file, *record))) store_damaged(*scan, file);
    if (end.path) {
      if (enhancer) enhancer->remember_recovered(scan->id, file.id, *end.path);
      count_recovered(result, file);
      continue;
    }
    ++result.failed;
    if (end.dest_error != 0 && count_refused(result, end.dest_error)) {
      // The rest would fail the same way; they are not read from the card.
      const std::uint64_t rest = total - i - 1;
      result.failed += rest;
      result.dest_failed += rest;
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

// The invisible controls that change the order text is shown in: "photo\u202Egpj.desktop"
// would read as a photo's name ending in ".jpg".
bool turns_text(char32_t code) {
  return (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069) ||
         code == 0x200e || code == 0x200f || code == 0x061c;
}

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
    if (control || (c.valid && turns_text(c.code)) || ch == "/" || ch == ":" || ch == "\\") {
      ch.assign(1, '_');
    }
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
