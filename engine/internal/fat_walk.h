// The quick walk of FAT16 and FAT32 volumes: every live and deleted directory entry that
// still locates data becomes a found file with its name and folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/io_error.h"
#include "engine/found_file.h"
#include "engine/internal/walk_common.h"
#include "engine/source.h"
#include "engine/volumes.h"

namespace tsn {

// One usable entry of a directory being read.
struct FatEntry {
  std::string name;
  std::optional<std::string> modified;
  std::uint32_t size = 0;
  std::uint32_t first_cluster = 0;
  // A deleted entry known only by its short name: its first character was overwritten.
  bool first_char_lost = false;
  bool is_dir = false;
  bool deleted = false;
};

// The state of one volume's walk.
struct FatVolume {
  FatBoot boot;
  // FAT list, cluster_count, data start (cluster 2), cluster size and source.
  ClusterGeometry geometry;
  // Where the fixed root directory of FAT16 lies.
  std::uint64_t root_start = 0;
};

// The usable entries of a directory's bytes, in entry order, before names are restored. An
// entry that meets an unread stretch is lost with the long-name parts pending before it; the
// directory goes on after it.
std::vector<FatEntry> parse_fat_dir(std::span<const std::uint8_t> bytes,
                                    std::span<const Stretch> unread = {});

// "IMG_0001.JPG" from the 11 name bytes; a deleted entry's lost first character becomes "_".
std::string decode_short_name(std::span<const std::uint8_t> name11, std::uint8_t case_byte,
                              bool deleted);
std::string decode_name_field(std::span<const std::uint8_t> bytes, bool lower);

// Guesses the lost first character of a deleted short name from names that survive.
std::string restore_deleted_name(std::string_view name, std::span<const std::string> candidates,
                                 bool is_dir);

// The live names of a volume, kept as restore_deleted_name compares them with a deleted short
// name: by length and the three characters after the first. Only the first live name of each
// such kind is kept, the one that search would take, so a volume of a hundred thousand names
// restores each lost character with one lookup rather than a pass over them all.
class LiveNameIndex {
 public:
  void add(std::string_view name);
  // restore_deleted_name(name, every name added in order, false), for a name of at most
  // kMaxShortName bytes: what a short name decodes to.
  std::string restore(std::string_view name) const;

  static constexpr std::size_t kMaxShortName = 12;

 private:
  // The name's length and those three bytes, to the first such name's first character.
  std::unordered_map<std::uint32_t, std::string> first_char_;
};

// Reads the volume's boot sector (or its backup) and its FAT; nullopt for a volume that is not
// FAT16 or FAT32. A part of the FAT that does not read is read from the next copy that mirrors
// it; a sector that no copy reads leaves its entries unknown (geometry.unknown) and ends
// nothing. With a stop flag, a long FAT read ends early once it is set.
Result<std::optional<FatVolume>> open_fat(const SharedSource& source, const Volume& volume,
                                          const ScanFlag* stop = nullptr);

Status walk_fat(const SharedSource& source, const Volume& volume, std::uint64_t& id_counter,
                const ScanFlag& stop, const EventSink& sink);

}  // namespace tsn
