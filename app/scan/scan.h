// One open scan: its found files, conditions, source and first volume, with the locks that let
// the scan thread, the checker, previews and recoveries share it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/scan/app_handle.h"
#include "app/scan/found_file_list.h"
#include "engine/found_file.h"
#include "engine/source.h"
#include "engine/unreadable_sectors.h"

namespace tsn {

// Whether any of the file's own bytes (its extents cut to its size, not the rest of its last
// cluster) lie in [patch.from, patch.to) of the source, or in a patch the record knows.
bool file_meets(const FoundFile& file, Stretch patch);
bool file_meets(const FoundFile& file, const UnreadableSectors& record);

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
  // The source's record of the sectors that do not read, when the source is one.
  std::shared_ptr<const UnreadableSectors> unreadable() const;
  std::optional<Volume> volume() const;

  // Written by the scan thread only.
  void set_source(SharedSource source);
  void remember_first_volume(Volume volume);
  // A file any of whose bytes the source is known not to read is stored damaged. True when it
  // came undamaged and was stored so for a patch the caller could not yet have known of: one
  // found after its last look and before the file was in the list for the finder to mark.
  bool store_found(FoundFile file);

  // Any thread; nothing happens for an unknown id.
  void set_condition(std::uint64_t file_id, Condition condition);
  // Any thread: marks damaged every listed file whose bytes meet a patch of the source just
  // found not to read, and answers the ids of those that were not damaged before, in list order.
  std::vector<std::uint64_t> damage_meeting(Stretch patch);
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
  std::shared_ptr<const UnreadableSectors> unreadable_;
  mutable std::shared_mutex volume_mutex_;
  std::optional<Volume> volume_;
};

}  // namespace tsn
