#include "engine/internal/fat_walk.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "engine/internal/fs_read.h"

namespace tsn {

namespace {

constexpr std::size_t kEntry = 32;
constexpr std::uint64_t kDirChainBytes = 4ull << 20;

struct LongNamePart {
  std::uint8_t checksum = 0;
  std::array<std::uint16_t, 13> units{};
};

std::uint8_t short_name_checksum(std::span<const std::uint8_t> name11) {
  std::uint8_t sum = 0;
  for (std::uint8_t c : name11) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
  }
  return sum;
}

// A directory the walk has claimed but not read yet.
struct PendingDir {
  std::uint32_t first_cluster = 0;
  bool deleted = false;
  FolderPath path;
};

// Where the copies of the FAT that the walk may read lie, in the order they are trusted. While
// they are mirrored, a sector that does not read in one holds the same in the next. FAT32 can
// turn mirroring off, and then only the active copy is current: mixing in another would bring
// back chains that no longer hold.
std::vector<std::uint64_t> fat_copies(const FatBoot& boot, std::uint64_t first_fat) {
  const std::uint64_t copy_bytes = std::uint64_t{boot.fat_size} * boot.bytes_per_sector;
  auto copy = [&](unsigned k) { return saturating_add(first_fat, k * copy_bytes); };
  if (boot.fat_type == kFat32 && (boot.ext_flags & 0x80) != 0) {
    const unsigned active = boot.ext_flags & 0x0F;
    // An active number past the FATs there are is damage; the first copy is then read alone.
    return {copy(active < boot.fat_count ? active : 0)};
  }
  std::vector<std::uint64_t> copies;
  for (unsigned k = 0; k < boot.fat_count; ++k) copies.push_back(copy(k));
  return copies;
}

}  // namespace

std::string decode_name_field(std::span<const std::uint8_t> bytes, bool lower) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char c = b >= 0x80 ? '_' : static_cast<char>(b);
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  while (!out.empty() && is_ascii_space(out.back())) out.pop_back();
  return out;
}

std::string decode_short_name(std::span<const std::uint8_t> name11, std::uint8_t case_byte,
                              bool deleted) {
  std::string base = decode_name_field(name11.first(8), (case_byte & 0x08) != 0);
  if (deleted && !base.empty()) base[0] = '_';
  std::string ext = decode_name_field(name11.subspan(8, 3), (case_byte & 0x10) != 0);
  return ext.empty() ? base : base + "." + ext;
}

std::string restore_deleted_name(std::string_view name, std::span<const std::string> candidates,
                                 bool is_dir) {
  if (name.empty() || name[0] != '_') return std::string(name);
  const std::string_view rest = name.substr(1);
  std::size_t key_len = 0;
  for (int k = 0; k < 3 && key_len < rest.size(); ++k) key_len += decode_utf8(rest, key_len).len;
  const std::string_view key = rest.substr(0, key_len);
  if (key.size() == 3) {
    for (const std::string& c : candidates) {
      if (c.empty() || c[0] == '_' || c.size() != name.size()) continue;
      const std::size_t lead = decode_utf8(c, 0).len;
      if (c.size() - lead <= 2 || std::string_view(c).substr(lead, 3) != key) continue;
      return c.substr(0, lead) + std::string(rest);
    }
  }
  // Cameras number their folders from 100, so a lost first digit is most likely a 1.
  if (is_dir && name.size() == 8 && rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '9' &&
      rest[1] >= '0' && rest[1] <= '9') {
    return "1" + std::string(rest);
  }
  return std::string(name);
}

namespace {

// The three bytes after a name's first character and the name's length, as one key.
std::uint32_t guess_key(std::size_t length, std::string_view three) {
  return static_cast<std::uint32_t>(length) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(three[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(three[1])) << 8 |
         static_cast<std::uint8_t>(three[2]);
}

}  // namespace

void LiveNameIndex::add(std::string_view name) {
  // A longer name can never be the guess for a short one.
  if (name.empty() || name[0] == '_' || name.size() > kMaxShortName) return;
  const std::size_t lead = decode_utf8(name, 0).len;
  if (name.size() - lead <= 2) return;
  first_char_.try_emplace(guess_key(name.size(), name.substr(lead, 3)), name.substr(0, lead));
}

std::string LiveNameIndex::restore(std::string_view name) const {
  if (name.empty() || name[0] != '_' || name.size() > kMaxShortName) return std::string(name);
  const std::string_view rest = name.substr(1);
  std::size_t key_len = 0;
  for (int k = 0; k < 3 && key_len < rest.size(); ++k) key_len += decode_utf8(rest, key_len).len;
  if (key_len != 3) return std::string(name);
  auto it = first_char_.find(guess_key(name.size(), rest.substr(0, 3)));
  if (it == first_char_.end()) return std::string(name);
  return it->second + std::string(rest);
}

std::vector<FatEntry> parse_fat_dir(std::span<const std::uint8_t> bytes,
                                    std::span<const Stretch> unread) {
  std::vector<FatEntry> out;
  std::vector<LongNamePart> pending;
  for (std::size_t at = 0; at + kEntry <= bytes.size(); at += kEntry) {
    const auto e = bytes.subspan(at, kEntry);
    // An entry that did not read is lost, and so are the long-name parts before it: they are
    // let go as at any break, since a deleted entry would take them without their checksum.
    // Its zeros are not the directory's end.
    if (meets_any(unread, at, at + kEntry)) {
      pending.clear();
      continue;
    }
    if (e[0] == 0) break;
    const std::uint8_t attr = e[11];
    if ((attr & 0x3F) == 0x0F) {
      if (e[0] != 0xE5 && (e[0] & 0x40) != 0) pending.clear();
      LongNamePart part;
      part.checksum = e[13];
      std::size_t k = 0;
      for (std::size_t off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
        part.units[k++] = le16(e, off);
      }
      pending.push_back(part);
      continue;
    }
    std::vector<LongNamePart> parts;
    parts.swap(pending);
    if ((attr & 0x08) != 0) continue;
    if ((attr & 0x10) != 0 && e[0] == '.') continue;

    std::array<std::uint8_t, 11> name11;
    std::copy(e.begin(), e.begin() + 11, name11.begin());
    if (name11[0] == 0x05) name11[0] = 0xE5;
    const bool deleted = e[0] == 0xE5;

    FatEntry entry;
    entry.deleted = deleted;
    entry.is_dir = (attr & 0x10) != 0;
    if (!parts.empty()) {
      const std::uint8_t sum = short_name_checksum(name11);
      // A deleted entry's long name is trusted without the checksum: deleting rewrites the
      // first byte of the short name, which the checksum covers.
      if (deleted || std::all_of(parts.begin(), parts.end(),
                                 [&](const LongNamePart& p) { return p.checksum == sum; })) {
        std::vector<std::uint16_t> units;
        bool ended = false;
        for (auto p = parts.rbegin(); p != parts.rend() && !ended; ++p) {
          for (std::uint16_t u : p->units) {
            if (u == 0x0000 || u == 0xFFFF) {
              ended = true;
              break;
            }
            units.push_back(u);
          }
        }
        entry.name = utf16_to_string(units);
      }
    }
    if (entry.name.empty() || entry.name.find("\xEF\xBF\xBD") != std::string::npos) {
      entry.name = decode_short_name(name11, e[12], deleted);
      entry.first_char_lost = deleted;
    }
    if (!is_usable_name(entry.name)) continue;
    entry.modified = timestamp_text(le16(e, 22) + le16(e, 24) * 65536u);
    entry.size = le32(e, 28);
    entry.first_cluster = (static_cast<std::uint32_t>(le16(e, 20)) << 16) | le16(e, 26);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::optional<FatVolume>> open_fat(const SharedSource& source, const Volume& volume,
                                          const ScanFlag* stop) {
  auto sector = read_volume_boot(*source, volume);
  if (!sector.ok()) return sector.error();
  const std::uint64_t offset = volume.offset;
  auto boot = parse_fat_boot(sector.value());
  if (!boot || boot->fat_type == kFat12) return std::optional<FatVolume>();

  FatVolume v;
  v.boot = *boot;
  ClusterGeometry& g = v.geometry;
  const std::uint64_t bps = boot->bytes_per_sector;
  const bool fat32 = boot->fat_type == kFat32;
  const std::uint64_t entry_size = fat32 ? 4 : 2;
  const std::uint64_t volume_end = std::min(saturating_add(offset, volume.size), source->size());
  v.root_start =
      saturating_add(offset, (static_cast<std::uint64_t>(boot->reserved_sectors) +
                              static_cast<std::uint64_t>(boot->fat_count) * boot->fat_size) *
                                 bps);
  g.first_cluster_offset =
      saturating_add(v.root_start, static_cast<std::uint64_t>(boot->root_dir_sectors()) * bps);
  g.cluster_bytes = bps * boot->sectors_per_cluster;
  g.bad_entry = fat32 ? 0x0FFFFFF7 : 0xFFF7;
  // The FATs and the root must fit in the volume, and a damaged total size must not size the
  // FAT, or any deleted file's run, past the card.
  if (g.first_cluster_offset > volume_end) return IoError::end_of_data();
  g.cluster_count = std::min(boot->cluster_count,
                             clusters_within(g.first_cluster_offset, g.cluster_bytes, volume_end));
  g.source = source;
  g.stop = stop;

  const std::uint64_t fat_at =
      saturating_add(offset, static_cast<std::uint64_t>(boot->reserved_sectors) * bps);
  const std::uint64_t fat_len =
      std::min(static_cast<std::uint64_t>(boot->fat_size) * bps,
               (static_cast<std::uint64_t>(g.cluster_count) + 2) * entry_size);
  auto fat = fs::read_table(*source, fat_copies(*boot, fat_at), fat_len, volume_end, stop);
  if (!fat.ok()) return fat.error();
  const ReadBuffer& raw = fat.value().bytes;
  g.fat.resize(raw.size() / entry_size);
  for (std::size_t i = 0; i < g.fat.size(); ++i) {
    g.fat[i] = fat32 ? le32(raw, 4 * i) & 0x0FFFFFFF : le16(raw, 2 * i);
  }
  mark_unknown_entries(g, fat.value().unknown, entry_size);
  return std::optional<FatVolume>(std::move(v));
}

Status walk_fat(const SharedSource& source, const Volume& volume, std::uint64_t& id_counter,
                const ScanFlag& stop, const EventSink& sink) {
  if (stop.load()) return {};
  auto opened = open_fat(source, volume, &stop);
  if (!opened.ok()) return opened.error();
  if (!opened.value()) return {};
  const FatVolume& v = *opened.value();
  const ClusterGeometry& g = v.geometry;
  const bool fat32 = v.boot.fat_type == kFat32;
  const std::uint64_t chain_most = std::max<std::uint64_t>(1, kDirChainBytes / g.cluster_bytes);

  VisitedClusters visited;
  // Each cluster is read as a directory once: folders whose chains overlap, as on a damaged
  // card, would otherwise list the same entries again and again.
  ClusterSet dir_clusters;
  GuessedChains guesses(g);
  Result<ChainBytes> root = ChainBytes{};
  if (fat32) {
    // The root is a directory like any other here: an entry that points back at it must not
    // walk it, and report its files, a second time.
    mark_visited(visited, v.boot.root_cluster);
    const ClusterRuns chain = follow_chain(g, v.boot.root_cluster, chain_most);
    guesses.hold(chain);
    root = fat_read_clusters(g, dir_clusters.add_all(chain));
  } else {
    ChainBytes fixed;
    fixed.bytes.resize(static_cast<std::uint64_t>(v.boot.root_entries) * 32);
    auto unread = fs::read_or_around(*source, v.root_start, fixed.bytes);
    if (unread.ok()) {
      fixed.unread = std::move(unread.value());
      root = std::move(fixed);
    } else {
      root = unread.error();
    }
  }
  if (!root.ok()) return root.error();

  DirQueue<PendingDir> queue(visited);
  LiveNameIndex live_names;
  std::vector<FoundFile> deferred;

  auto report = [&](FoundFile f) { sink(scan_event::Found{std::move(f)}); };

  auto handle = [&](DirWork& work) {
    std::vector<FatEntry> entries = parse_fat_dir(work.bytes, work.unread);
    std::vector<std::string> dir_live_names;
    for (const FatEntry& e : entries) {
      if (!e.deleted) dir_live_names.push_back(e.name);
    }
    for (FatEntry& e : entries) {
      if (e.is_dir && e.first_char_lost) {
        e.name = restore_deleted_name(e.name, dir_live_names, true);
        e.first_char_lost = e.name.starts_with('_');
      }
    }
    for (FatEntry& e : entries) {
      if (stop.load()) return;
      const bool eff_deleted = e.deleted || work.deleted;
      // Clutter is never listed, but its clusters are a live file's all the same.
      if (!eff_deleted) guesses.hold(e.first_cluster);
      if (is_system_name(e.name)) continue;
      if (!eff_deleted) live_names.add(e.name);
      if (e.is_dir) {
        if (!g.is_valid_cluster(e.first_cluster)) continue;
        PendingDir dir{e.first_cluster, eff_deleted, work.path.child(std::move(e.name))};
        queue.push(std::move(dir), eff_deleted, work.deleted);
        continue;
      }
      if (e.size == 0 || !g.is_valid_cluster(e.first_cluster)) continue;
      const std::uint64_t count = e.size / g.cluster_bytes + (e.size % g.cluster_bytes != 0);
      if (count > g.cluster_count) continue;
      bool overwritten = false;
      ClusterRuns clusters;
      if (!eff_deleted) {
        clusters = follow_chain(g, e.first_cluster, count);
        guesses.hold(clusters);
        if (guesses.must_wait(clusters, count)) {
          guesses.wait(walked_file(id_counter, std::move(e.name), work.path, e.size, false,
                                   std::move(e.modified), {}),
                       e.first_cluster, count);
          continue;
        }
      } else {
        // A deleted file's chain is cleared, so its data is taken as the run from its first
        // cluster; any of that run allocated again means another file may have written there.
        // An entry no copy of the FAT read is 0 here, and so never counts.
        if (e.first_cluster + count > static_cast<std::uint64_t>(g.cluster_count) + 2) continue;
        clusters.push_back({e.first_cluster, count});
        const std::size_t from = std::min<std::size_t>(e.first_cluster, g.fat.size());
        const std::size_t to = std::min<std::size_t>(e.first_cluster + count, g.fat.size());
        overwritten = std::any_of(g.fat.begin() + from, g.fat.begin() + to,
                                  [](std::uint32_t next) { return next != 0; });
      }
      if (stop.load()) return;
      FoundFile f = walked_file(id_counter, std::move(e.name), work.path, e.size, eff_deleted,
                                std::move(e.modified), file_extents(g, clusters, e.size));
      f.likely_overwritten = overwritten;
      // A live file whose chain ends before its size needs has lost part of its data.
      if (cluster_total(clusters) < count) f.condition = Condition::Damaged;
      if (e.first_char_lost) {
        deferred.push_back(std::move(f));
      } else {
        report(std::move(f));
      }
    }
  };

  auto read_pending = [&](PendingDir& dir) -> std::optional<DirWork> {
    const ClusterRuns clusters = dir.deleted ? ClusterRuns{{dir.first_cluster, 1}}
                                             : follow_chain(g, dir.first_cluster, chain_most);
    if (!dir.deleted) guesses.hold(clusters);
    const ClusterRuns unread = dir_clusters.add_all(clusters);
    if (unread.empty()) return std::nullopt;
    auto bytes = fat_read_clusters(g, unread);
    if (!bytes.ok()) return std::nullopt;
    return DirWork{std::move(bytes.value().bytes), std::move(dir.path), dir.deleted,
                   std::move(bytes.value().unread)};
  };

  DirWork root_work{std::move(root.value().bytes), {}, false, std::move(root.value().unread)};
  handle(root_work);
  // Once the live tree is read, every live file's clusters are known, and the live files whose
  // chains ran into entries no copy of the FAT read can be followed on past them.
  if (!queue.drain(stop, read_pending, handle, [&] { guesses.finish(report); }) || stop.load()) {
    return {};
  }

  // Reported last, once every live name of the volume is known to guess the lost character.
  for (FoundFile& f : deferred) {
    f.name = live_names.restore(f.name);
    report(std::move(f));
  }
  return {};
}

}  // namespace tsn
