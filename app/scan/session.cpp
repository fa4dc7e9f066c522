#include "app/scan/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "app/json/strict_json.h"
#include "app/scan/json_forms.h"
#include "app/scan/scan.h"
#include "base/bytes.h"
#include "base/file_io.h"
#include "base/io_error.h"
#include "base/log.h"

namespace tsn {
namespace {

constexpr std::int64_t kSessionMaxAgeSeconds = 2'592'001;

// Ids count found files from 1, and a source of 2^64 bytes holds fewer than 2^55 sectors: no
// scan reaches this id, and below it a resumed scan has room to number its new files without
// wrapping round onto saved ones.
constexpr std::uint64_t kNoSavedIdReaches = 1ull << 63;

// Every extent on the source, and all of them together no more than it holds.
bool fits_source(const FoundFile& file, std::uint64_t source_size) {
  std::uint64_t total = 0;
  for (const Extent& extent : file.extents) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(extent.offset, extent.len, &end) || end > source_size) {
      return false;
    }
    if (__builtin_add_overflow(total, extent.len, &total) || total > source_size) return false;
  }
  return true;
}

// The most text a session of a card is read up to. A record is a few hundred bytes and each
// stands for a file the card holds: its data, at least a sector, or its directory entries. Even
// a card full of the smallest files, each beside its deleted twin, saves less text than the card
// holds bytes, so the card's own size bounds its session, with a megabyte more for the records
// of a small card (32 records as long as a record gets, every character escaped, take 120 KB).
// A session past this is refused before it is read and the scan starts afresh, which finds every
// file again: a card that beat the bound would lose time, never a file, where reading a session
// many times the card's size once cost minutes and a gigabyte for files that overlap each other.
constexpr std::uint64_t kSmallCardRoom = 1 << 20;

}  // namespace

std::string session_file_name(std::uint32_t serial, std::uint64_t size) {
  return fmt::format("{:08x}-{}.json", serial, size);
}

std::filesystem::path session_path(const std::filesystem::path& data_dir, std::uint32_t serial,
                                   std::uint64_t size) {
  return data_dir / "sessions" / session_file_name(serial, size);
}

namespace {

// Written as text: a session of a large card holds a hundred thousand files, whose document
// would take several times the memory of the records themselves. append_files writes the
// list of found files.
template <class AppendFiles>
std::string session_text(std::uint32_t serial, std::uint64_t size, std::uint64_t deep_done,
                         AppendFiles append_files) {
  std::string text = fmt::format(R"({{"v":1,"size":{},"serial":{},"deep_done":{},"files":)", size,
                                 serial, deep_done);
  append_files(text);
  text += '}';
  return text;
}

// Both saves: the folder, the text, the file put in place whole, and a line on standard error
// when that fails.
template <class AppendFiles>
void save_session_text(const std::filesystem::path& path, std::uint32_t serial, std::uint64_t size,
                       std::uint64_t deep_done, AppendFiles append_files) {
  if (!path.has_parent_path()) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::string text = session_text(serial, size, deep_done, std::move(append_files));
  if (!replace_file(path, text)) {
    log_error("saving the session " + path.string(), os_error_text(errno));
  }
}

}  // namespace

std::string session_json(std::uint32_t serial, std::uint64_t size, std::uint64_t deep_done,
                         std::span<const FoundFile> files) {
  return session_text(serial, size, deep_done,
                      [files](std::string& text) { append_found_files_json(text, files); });
}

void save_session(const std::filesystem::path& path, std::uint32_t serial, std::uint64_t size,
                  std::uint64_t deep_done, std::vector<FoundFile> files) {
  save_session_text(path, serial, size, deep_done, [&files](std::string& text) {
    append_found_files_json(text, files);
    // The records are no longer needed once written out, and the text may be as large.
    files = {};
  });
}

void save_scan_session(const std::filesystem::path& path, std::uint32_t serial, std::uint64_t size,
                       std::uint64_t deep_done, const Scan& scan) {
  save_session_text(path, serial, size, deep_done,
                    [&scan](std::string& text) { scan.append_files_json(text); });
}

TextResult<Session> parse_session(std::string_view text) {
  using strict_json::Json;
  strict_json::Document doc;
  std::string error;
  if (!strict_json::parse(text, strict_json::FilesAt::SessionEntry, doc, error)) {
    return TextResult<Session>::failure(std::move(error));
  }
  static constexpr std::string_view kKeys[] = {"v", "size", "serial", "deep_done", "files"};
  const Json* slots[5] = {};
  if (doc.root.is_array()) {
    if (doc.root.size() != 5) return TextResult<Session>::failure("invalid length");
    for (std::size_t i = 0; i < 5; ++i) slots[i] = &doc.root[i];
  } else if (doc.root.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = doc.root.find(std::string(kKeys[i]));
      if (it == doc.root.end()) {
        return TextResult<Session>::failure(fmt::format("missing field `{}`", kKeys[i]));
      }
      slots[i] = &*it;
    }
  } else {
    return TextResult<Session>::failure("invalid type, expected struct Session");
  }
  Session session;
  if (!strict_json::read_u32(*slots[0], session.v, error) ||
      !strict_json::read_u64(*slots[1], session.size, error) ||
      !strict_json::read_u32(*slots[2], session.serial, error) ||
      !strict_json::read_u64(*slots[3], session.deep_done, error)) {
    return TextResult<Session>::failure(std::move(error));
  }
  if (!strict_json::is_files_placeholder(*slots[4]) || !doc.files) {
    return TextResult<Session>::failure("invalid type, expected a sequence of found files");
  }
  session.files = std::move(*doc.files);
  return session;
}

std::uint64_t session_size_limit(std::uint64_t source_size) {
  return saturating_add(source_size, kSmallCardRoom);
}

TextResult<Session> load_session(const std::filesystem::path& path, std::uint64_t source_size) {
  const std::uint64_t limit = session_size_limit(source_size);
  auto text =
      read_plain_file(path, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  if (!text) return TextResult<Session>::failure("cannot read");
  return parse_session(*text);
}

bool session_resumes(const Session& session, std::uint32_t serial, std::uint64_t size) {
  return session.v == 1 && session.serial == serial && session.size == size &&
         session.deep_done != 0;
}

std::vector<FoundFile> resumable_files(std::vector<FoundFile> files, std::uint64_t source_size) {
  std::unordered_set<std::uint64_t> ids;
  ids.reserve(files.size());
  std::size_t kept = 0;
  for (FoundFile& file : files) {
    if (file.id >= kNoSavedIdReaches || !fits_source(file, source_size) ||
        !ids.insert(file.id).second) {
      continue;
    }
    if (&files[kept] != &file) files[kept] = std::move(file);
    ++kept;
  }
  files.resize(kept);
  return files;
}

void delete_session(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

void remove_old_sessions(const std::filesystem::path& data_dir,
                         std::chrono::system_clock::time_point now) {
  const auto folder = data_dir / "sessions";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  using std::chrono::nanoseconds;
  const nanoseconds now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const nanoseconds modified =
        std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
    if (modified > now_ns) continue;
    // The age in whole seconds of the true difference: 30 days and half a second is not yet
    // 2,592,001 seconds, however the two times fall across second boundaries.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_ns - modified);
    if (age.count() >= kSessionMaxAgeSeconds) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace tsn
