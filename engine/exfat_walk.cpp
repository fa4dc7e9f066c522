#include "engine/exfat_walk.h"

#include <algorithm>
#include <cstring>

#include "engine/fs_read.h"

namespace tsn {

namespace {

constexpr std::uint64_t kDirCap = 16ull << 20;
constexpr std::size_t kEntry = 32;

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

// A directory the walk has claimed but not read yet.
struct PendingDir {
  std::uint32_t first_cluster = 0;
  std::uint64_t length = 0;
  bool no_fat_chain = false;
  bool deleted = false;
  std::vector<std::string> path;
};

}  // namespace

bool ExfatVolume::cluster_in_use(std::uint32_t cluster) const {
  if (cluster < 2) return false;
  const std::uint64_t index = cluster - 2u;
  if (index / 8 >= bitmap.size()) return false;
  return (bitmap[index / 8] >> (index % 8)) & 1;
}

Result<Bytes> read_exfat_root(const ExfatVolume& volume) {
  const ClusterGeometry& g = volume.geometry;
  auto chain = follow_chain(g, volume.root_cluster, div_ceil(kDirCap, g.cluster_bytes));
  return read_chain(g, chain, kDirCap);
}

Result<std::optional<ExfatVolume>> open_exfat(const SharedSource& source, std::uint64_t offset) {
  auto boot = source->read_vec(offset, 512);
  if (!boot.ok()) return boot.error();
  const Bytes& b = boot.value();
  const unsigned sector_shift = b[108];
  const unsigned cluster_shift = b[109];
  if (std::memcmp(b.data() + 3, "EXFAT   ", 8) != 0 || sector_shift < 9 || sector_shift > 12 ||
      sector_shift + cluster_shift > 25) {
    return std::optional<ExfatVolume>();
  }
  ExfatVolume v;
  ClusterGeometry& g = v.geometry;
  g.source = source;
  g.cluster_bytes = 1ull << (sector_shift + cluster_shift);
  g.cluster_count = le32(b, 92);
  g.first_cluster_offset =
      saturating_add(offset, static_cast<std::uint64_t>(le32(b, 88)) << sector_shift);
  v.root_cluster = le32(b, 96);

  const std::uint64_t fat_at =
      saturating_add(offset, static_cast<std::uint64_t>(le32(b, 80)) << sector_shift);
  const std::uint64_t fat_len = std::min(static_cast<std::uint64_t>(le32(b, 84)) << sector_shift,
                                         static_cast<std::uint64_t>(g.cluster_count) * 4 + 8);
  auto fat = fs::read_inside(*source, fat_at, fat_len);
  if (!fat.ok()) return fat.error();
  g.fat.resize(fat.value().size() / 4);
  for (std::size_t i = 0; i < g.fat.size(); ++i) g.fat[i] = le32(fat.value(), 4 * i);

  // Without a bitmap deleted files are still reported, only never as likely overwritten.
  auto root = read_exfat_root(v);
  if (!root.ok()) return std::optional<ExfatVolume>(std::move(v));
  const Bytes& dir = root.value();
  for (std::size_t at = 0; at + kEntry <= dir.size() && dir[at] != 0; at += kEntry) {
    if (dir[at] != 0x81 || (dir[at + 1] & 1) != 0) continue;
    const std::uint64_t want = std::min(div_ceil(g.cluster_count, 8) + 8, le64(dir, at + 24));
    auto chain = follow_chain(g, le32(dir, at + 20), div_ceil(want, g.cluster_bytes));
    // What the chain can hold bounds the buffer, not the entry's length field.
    auto bitmap = read_chain(g, chain, std::min(want, chain.size() * g.cluster_bytes));
    if (bitmap.ok()) v.bitmap = std::move(bitmap.value());
    break;
  }
  return std::optional<ExfatVolume>(std::move(v));
}

std::optional<std::vector<std::uint32_t>> exfat_file_clusters(const ExfatVolume& volume,
                                                              std::uint32_t first,
                                                              std::uint64_t length,
                                                              bool no_fat_chain, bool deleted) {
  const ClusterGeometry& g = volume.geometry;
  const std::uint64_t count = div_ceil(length, g.cluster_bytes);
  if (count == 0 || count > g.cluster_count) return std::nullopt;
  const bool run_usable =
      g.is_valid_cluster(first) &&
      static_cast<std::uint64_t>(first) + count <= static_cast<std::uint64_t>(g.cluster_count) + 2;
  auto run = [&]() -> std::optional<std::vector<std::uint32_t>> {
    if (!run_usable) return std::nullopt;
    std::vector<std::uint32_t> clusters(count);
    for (std::uint64_t k = 0; k < count; ++k) clusters[k] = static_cast<std::uint32_t>(first + k);
    return clusters;
  };
  if (no_fat_chain) return run();
  auto chain = follow_chain(g, first, count);
  // Deleting clears a file's chain; when it no longer spans the file, the data is taken to
  // lie where the file started, as exFAT allocates contiguously wherever it can.
  if (deleted && chain.size() != count) return run();
  return chain;
}

std::vector<ExfatEntry> parse_exfat_dir(std::span<const std::uint8_t> bytes) {
  std::vector<ExfatEntry> out;
  const std::size_t n = bytes.size() / kEntry;
  auto entry = [&](std::size_t i) { return bytes.subspan(i * kEntry, kEntry); };
  std::size_t i = 0;
  while (i < n) {
    const auto file = entry(i);
    const std::uint8_t type = file[0];
    if (type == 0) break;
    if (type != 0x85 && type != 0x05) {
      ++i;
      continue;
    }
    const bool live = type == 0x85;
    const std::size_t sc = file[1];
    if (sc < 2 || sc > 18 || i + sc > n - 1 || entry(i + 1)[0] != (live ? 0xC0 : 0x40)) {
      ++i;
      continue;
    }
    const auto stream = entry(i + 1);
    std::vector<std::uint16_t> units;
    std::size_t name_entries = 0;
    for (std::size_t j = i + 2; j <= i + sc && entry(j)[0] == (live ? 0xC1 : 0x41); ++j) {
      const auto part = entry(j);
      for (std::size_t k = 0; k < 15; ++k) units.push_back(le16(part, 2 + 2 * k));
      ++name_entries;
    }
    const std::size_t name_len = stream[3];
    std::string name;
    if (units.size() >= name_len) {
      name = utf16_to_string(std::span<const std::uint16_t>(units).first(name_len));
    }
    if (!is_usable_name(name)) {
      // A new set may have been written over the first slots of this one's secondary
      // entries, so the very next slot is looked at again.
      ++i;
      continue;
    }
    ExfatEntry e;
    e.name = std::move(name);
    e.modified = timestamp_text(le32(file, 12));
    e.size = le64(stream, 24);
    e.first_cluster = le32(stream, 20);
    e.is_dir = (le16(file, 4) & 0x10) != 0;
    e.deleted = !live;
    e.no_fat_chain = (stream[1] & 0x02) != 0;
    out.push_back(std::move(e));
    // Continue after what this set really used: a shorter set written over an older one
    // leaves the older one's secondary count pointing past live entries.
    i += 2 + name_entries;
  }
  return out;
}

Status walk_exfat(const SharedSource& source, const Volume& volume, FoundSet& found,
                  std::uint64_t& id_counter, const ScanFlag& stop, const EventSink& sink) {
  auto opened = open_exfat(source, volume.offset);
  if (!opened.ok()) return opened.error();
  if (!opened.value()) return {};
  const ExfatVolume& v = *opened.value();
  const ClusterGeometry& g = v.geometry;

  VisitedClusters visited;
  mark_visited(visited, v.root_cluster);
  auto root = read_exfat_root(v);
  if (!root.ok()) return root.error();

  DirQueue<PendingDir> queue(visited);

  auto handle = [&](DirWork& work) {
    for (ExfatEntry& e : parse_exfat_dir(work.bytes)) {
      if (is_system_name(e.name)) continue;
      const bool eff_deleted = e.deleted || work.deleted;
      if (e.is_dir) {
        if (e.size == 0) continue;
        PendingDir dir{e.first_cluster, std::min(e.size, kDirCap), e.no_fat_chain, eff_deleted,
                       work.path};
        dir.path.push_back(std::move(e.name));
        queue.push(std::move(dir), eff_deleted, work.deleted);
        continue;
      }
      if (e.size == 0) continue;
      auto clusters = exfat_file_clusters(v, e.first_cluster, e.size, e.no_fat_chain, eff_deleted);
      if (!clusters) continue;
      FoundFile f = walked_file(id_counter, std::move(e.name), work.path, e.size, eff_deleted,
                                std::move(e.modified), file_extents(g, *clusters, e.size));
      f.likely_overwritten =
          eff_deleted && std::any_of(clusters->begin(), clusters->end(),
                                     [&](std::uint32_t c) { return v.cluster_in_use(c); });
      if (!f.extents.empty()) mark_found(found, f.extents.front().offset);
      sink(scan_event::Found{std::move(f)});
    }
  };

  auto read_pending = [&](PendingDir& dir) -> std::optional<DirWork> {
    auto clusters =
        exfat_file_clusters(v, dir.first_cluster, dir.length, dir.no_fat_chain, dir.deleted);
    if (!clusters) return std::nullopt;
    auto bytes = read_chain(g, *clusters, dir.length);
    if (!bytes.ok()) return std::nullopt;
    return DirWork{std::move(bytes.value()), std::move(dir.path), dir.deleted};
  };

  DirWork root_work{std::move(root.value()), {}, false};
  if (stop.load()) return {};
  handle(root_work);
  queue.drain(stop, read_pending, handle);
  return {};
}

}  // namespace tsn
