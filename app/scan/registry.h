// The open scans: the registry in the application state, the shared Scan record with its
// locks and flags, what a scan is of (ScanTarget), and the commands that start, pause and
// stop scans.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/json/strict_json.h"
#include "app/scan/app_handle.h"
#include "engine/found_file.h"
#include "engine/source.h"

namespace tsn {

struct ScanTarget {
  enum class Type { Device, Image };
  Type type = Type::Image;
  std::string bsd;   // device: the whole disk's kernel name, e.g. sdb
  std::string name;  // device: the name shown
  std::string path;  // image: the disk-image file
  friend bool operator==(const ScanTarget&, const ScanTarget&) = default;
};

// Reads a target given as {"type":"device","bsd":…,"name":…} or {"type":"image","path":…}
// (keys in any order, others ignored) or as ["device", bsd, name] / ["image", path]. The
// error is the reader's complaint, for the shell to put in its argument-error text.
// repeated lists the keys the value's text gave twice (paths from the value down): "type"
// and the variant's own fields may appear once; other keys are ignored, repeats and all.
TextResult<ScanTarget> parse_scan_target(const nlohmann::json& value,
                                         std::span<const strict_json::RepeatedKey> repeated = {});

// How a JSON value is named in the reader's complaints ("string \"x\"", "integer `5`",
// "floating point `2.0`", "map"). The shell's argument errors use the same words, so both
// forms of JSON value are named here.
std::string describe_json_value(const nlohmann::json& value);
std::string describe_json_value(const nlohmann::ordered_json& value);

// The display name of a scan of target: a device's own name, or the image file's stem.
std::string scan_display_name(const ScanTarget& target);

// A scan's found files in stored order, kept in blocks that never move: the list of a large
// card grows by one block at a time instead of copying every record into a larger array.
class FoundFileList {
 public:
  std::size_t size() const { return size_; }
  const FoundFile& operator[](std::size_t pos) const { return blocks_[pos / kBlock][pos % kBlock]; }
  FoundFile& operator[](std::size_t pos) { return blocks_[pos / kBlock][pos % kBlock]; }
  void push_back(FoundFile file);
  std::vector<FoundFile> copy() const;

 private:
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<FoundFile>> blocks_;
  std::size_t size_ = 0;
};

// Where the latest record of each file id sits in a FoundFileList. The driver numbers its files
// 1, 2, 3 … so nearly every id indexes a plain array; an id far past the number of records,
// as a session file from elsewhere may hold, goes to a map instead.
class FoundFileIndex {
 public:
  void set(std::uint64_t id, std::size_t pos);
  std::optional<std::size_t> find(std::uint64_t id) const;

 private:
  // Position + 1 of each id below its size; 0 for none.
  std::vector<std::size_t> near_;
  std::unordered_map<std::uint64_t, std::size_t> far_;
};

// One open scan, shared by the registry, its threads, previews and recoveries. Found files are
// only ever appended; a later record with a known id takes over its index entry.
// Lock order: files before index; a holder of index alone never waits for files.
class Scan {
 public:
  Scan(std::uint32_t id, std::string name, std::optional<std::string> bsd,
       SteadyClock::time_point started)
      : name(std::move(name)), bsd(std::move(bsd)), started(started), id(id) {}

  const std::string name;
  const std::optional<std::string> bsd;
  const SteadyClock::time_point started;
  const std::uint32_t id;
  ScanFlag stopped{false};
  ScanFlag paused{false};

  std::optional<FoundFile> found_file(std::uint64_t file_id) const;
  std::vector<FoundFile> files_snapshot() const;
  // The stored records as one compact JSON array, written a block at a time under the lock
  // rather than from a copy of the whole list.
  std::string files_json() const;
  void append_files_json(std::string& out) const;
  SharedSource source() const;
  std::optional<Volume> volume() const;

  // Written by the scan thread only.
  void set_source(SharedSource source);
  void remember_first_volume(Volume volume);
  void store_found(FoundFile file);

  // Any thread; nothing happens for an unknown id.
  void set_condition(std::uint64_t file_id, Condition condition);
  // The condition checker's side, which goes through many small files at a time: one look
  // under the locks for all of them. The latest record of each id (none for an unknown id);
  // and each verdict stored unless its file was found damaged meanwhile, which finding stands,
  // answering for each whether it was stored.
  std::vector<std::optional<FoundFile>> found_files(std::span<const std::uint64_t> file_ids) const;
  std::vector<bool> store_verdicts(std::span<const std::pair<std::uint64_t, Condition>> verdicts);

 private:
  mutable std::shared_mutex files_mutex_;
  FoundFileList files_;
  mutable std::shared_mutex index_mutex_;
  FoundFileIndex index_;
  mutable std::shared_mutex source_mutex_;
  SharedSource source_;
  mutable std::shared_mutex volume_mutex_;
  std::optional<Volume> volume_;
};

struct AppState {
  std::mutex scans_mutex;
  std::map<std::uint32_t, std::shared_ptr<Scan>> scans;
  std::atomic<std::uint32_t> next_scan_id{0};
};

inline constexpr const char* kScanNotOpen = "That scan is no longer open.";

TextResult<std::shared_ptr<Scan>> find_scan(AppState& state, std::uint32_t scan_id);

// Registers a new scan under the next id, starts its detached scan thread and answers the id.
// Every later failure arrives as the scan's last scan-progress.
std::uint32_t start_scan(AppState& state, const AppHandle& app, ScanTarget target);

// Both answer null (monostate) or "That scan is no longer open.".
TextResult<std::monostate> set_paused(AppState& state, std::uint32_t scan_id, bool paused);
TextResult<std::monostate> stop_scan(AppState& state, std::uint32_t scan_id);

}  // namespace tsn
