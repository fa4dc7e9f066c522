// Saved scans: what a stopped or failed deep scan leaves behind so that the next scan of the
// same card resumes where it stopped, named after the card's serial and the source's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan/app_handle.h"
#include "engine/found_file.h"

namespace tsn {

class Scan;

struct Session {
  std::uint32_t v = 1;
  std::uint64_t size = 0;
  std::uint32_t serial = 0;
  std::uint64_t deep_done = 0;
  std::vector<FoundFile> files;
  friend bool operator==(const Session&, const Session&) = default;
};

// "0000abcd-1000.json".
std::string session_file_name(std::uint32_t serial, std::uint64_t size);
// <data folder>/sessions/<name>.
std::filesystem::path session_path(const std::filesystem::path& data_dir, std::uint32_t serial,
                                   std::uint64_t size);

// The session's compact text: {"v":1,"size":…,"serial":…,"deep_done":…,"files":[…]}.
std::string session_json(std::uint32_t serial, std::uint64_t size, std::uint64_t deep_done,
                         std::span<const FoundFile> files);

// Writes beside the file under a name of its own, flushes and renames into place, so the
// final name always holds a complete save and a failed save leaves nothing behind. Every
// failure is ignored: a scan never fails for want of a session file.
void save_session(const std::filesystem::path& path, std::uint32_t serial, std::uint64_t size,
                  std::uint64_t deep_done, std::vector<FoundFile> files);
// The same save of a scan's whole list, written from the scan's own records rather than from a
// copy of them: a large card's list is hundreds of megabytes.
void save_scan_session(const std::filesystem::path& path, std::uint32_t serial, std::uint64_t size,
                       std::uint64_t deep_done, const Scan& scan);

// The whole file's text as a Session; any error rejects the whole file.
TextResult<Session> parse_session(std::string_view text);

// The most bytes a session file of a source of source_size bytes can hold.
std::uint64_t session_size_limit(std::uint64_t source_size);

// The plain file at path, parsed, for a source of source_size bytes. A missing or unreadable
// file is an error like any other, and so is a link, a FIFO, a device, or a file larger than
// any save of that source: none of them is followed, waited on or read.
TextResult<Session> load_session(const std::filesystem::path& path, std::uint64_t source_size);

// Whether a parsed session continues a scan of this card and size.
bool session_resumes(const Session& session, std::uint32_t serial, std::uint64_t size);

// The saved files a resumed scan of a source of source_size bytes reports again, in their
// order. A record whose id repeats an earlier one or lies beyond any count of files, or whose
// extents leave the source or add up to more than it holds, is none the program saved for this
// card: it is dropped, and the deep pass finds its bytes again if they are a file.
std::vector<FoundFile> resumable_files(std::vector<FoundFile> files, std::uint64_t source_size);

void delete_session(const std::filesystem::path& path);

// The start-up clean-up of the sessions folder: removes every entry (a file, whatever its
// name) last modified at least 2,592,001 whole seconds before now. Entries whose times cannot
// be read or lie in the future stay; failures are ignored.
void remove_old_sessions(const std::filesystem::path& data_dir,
                         std::chrono::system_clock::time_point now);

}  // namespace tsn
