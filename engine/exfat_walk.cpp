#include "engine/internal/exfat_walk.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "engine/internal/fs_read.h"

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
  FolderPath path;
};

}  // namespace

bool ExfatVolume::any_in_use(std::span<const ClusterRun> clusters) const {
  const std::uint64_t bits = static_cast<std::uint64_t>(bitmap.size()) * 8;
  for (const ClusterRun& run : clusters) {
    if (run.first < 2) continue;
    std::uint64_t i = run.first - 2u;
    const std::uint64_t end = std::min(bits, saturating_add(i, run.count));
    while (i < end) {
      if (i % 8 == 0 && end - i >= 8) {
        // Whole bytes at a time: a run can span most of a large card.
        const auto from = bitmap.begin() + static_cast<std::ptrdiff_t>(i / 8);
        const auto to = bitmap.begin() + static_cast<std::ptrdiff_t>(end / 8);
        if (std::any_of(from, to, [](std::uint8_t b) { return b != 0; })) return true;
        i = end / 8 * 8;
        continue;
      }
      if ((bitmap[i / 8] >> (i % 8)) & 1) return true;
      ++i;
    }
  }
  return false;
}

Result<std::optional<ExfatLayout>> exfat_layout(std::span<const std::uint8_t> b,
                                                std::uint64_t offset, std::uint64_t volume_end) {
  const unsigned sector_shift = b[108];
  const unsigned cluster_shift = b[109];
  if (std::memcmp(b.data() + 3, "EXFAT   ", 8) != 0 || sector_shift < 9 || sector_shift > 12 ||
      sector_shift + cluster_shift > 25) {
    return std::optional<ExfatLayout>();
  }
  ExfatLayout l;
  l.cluster_bytes = 1ull << (sector_shift + cluster_shift);
  l.heap_start = saturating_add(offset, static_cast<std::uint64_t>(le32(b, 88)) << sector_shift);
  l.root_cluster = le32(b, 96);
  l.fat_at = saturating_add(offset, static_cast<std::uint64_t>(le32(b, 80)) << sector_shift);
  if (l.heap_start > volume_end) return IoError::end_of_data();
  // A damaged count would otherwise size the FAT, and every run, far past the card.
  l.cluster_count =
      std::min(le32(b, 92), clusters_within(l.heap_start, l.cluster_bytes, volume_end));
  l.fat_len = std::min(static_cast<std::uint64_t>(le32(b, 84)) << sector_shift,
                       static_cast<std::uint64_t>(l.cluster_count) * 4 + 8);
  if (l.fat_at > volume_end || l.fat_len > volume_end - l.fat_at) return IoError::end_of_data();
  return std::optional<ExfatLayout>(l);
}

Result<std::optional<ExfatVolume>> open_exfat(const SharedSource& source, const Volume& volume,
                                              const ScanFlag* stop) {
  auto boot = read_volume_boot(*source, volume);
  if (!boot.ok()) return boot.error();
  const std::uint64_t volume_end =
      std::min(saturating_add(volume.offset, volume.size), source->size());
  auto layout = exfat_layout(boot.value(), volume.offset, volume_end);
  if (!layout.ok()) return layout.error();
  if (!layout.value()) return std::optional<ExfatVolume>();
  const ExfatLayout& l = *layout.value();

  ExfatVolume v;
  ClusterGeometry& g = v.geometry;
  g.source = source;
  g.stop = stop;
  g.cluster_bytes = l.cluster_bytes;
  g.cluster_count = l.cluster_count;
  g.first_cluster_offset = l.heap_start;
  g.bad_entry = 0xFFFFFFF7;
  v.root_cluster = l.root_cluster;

  // The one FAT: a sector of it that does not read leaves its entries unknown.
  auto fat = fs::read_table(*source, l.fat_at, l.fat_len, volume_end, stop);
  if (!fat.ok()) return fat.error();
  const ReadBuffer& raw = fat.value().bytes;
  g.fat.resize(raw.size() / 4);
  for (std::size_t i = 0; i < g.fat.size(); ++i) g.fat[i] = le32(raw, 4 * i);
  mark_unknown_entries(g, fat.value().unknown, 4);

  v.root =
      read_chain(g, follow_chain(g, v.root_cluster, div_ceil(kDirCap, g.cluster_bytes)), kDirCap);
  // Without a bitmap deleted files are still reported, only never as likely overwritten.
  if (!v.root.ok()) return std::optional<ExfatVolume>(std::move(v));
  const Bytes& dir = v.root.value().bytes;
  const std::vector<Stretch>& unread = v.root.value().unread;
  bool bitmap_seen = false;
  for (std::size_t at = 0; at + kEntry <= dir.size(); at += kEntry) {
    if (meets_any(unread, at, at + kEntry)) continue;
    if (dir[at] == 0) break;
    if (dir[at] == 0x82) {
      const std::uint64_t length = std::min(le64(dir, at + 24), kDirCap);
      const ClusterRuns chain =
          follow_chain(g, le32(dir, at + 20), div_ceil(length, g.cluster_bytes));
      v.own_clusters.insert(v.own_clusters.end(), chain.begin(), chain.end());
      continue;
    }
    if (bitmap_seen || dir[at] != 0x81 || (dir[at + 1] & 1) != 0) continue;
    bitmap_seen = true;
    const std::uint64_t want = std::min(div_ceil(g.cluster_count, 8) + 8, le64(dir, at + 24));
    auto chain = follow_chain(g, le32(dir, at + 20), div_ceil(want, g.cluster_bytes));
    v.own_clusters.insert(v.own_clusters.end(), chain.begin(), chain.end());
    // What the chain can hold bounds the buffer, not the entry's length field. A sector of it
    // that does not read is zeros: clusters no one can tell are in use are taken as free.
    auto bitmap =
        read_chain(g, chain, std::min(want, saturating_mul(cluster_total(chain), g.cluster_bytes)));
    if (bitmap.ok()) v.bitmap = std::move(bitmap.value().bytes);
  }
  return std::optional<ExfatVolume>(std::move(v));
}

Status visit_exfat_root(const Source& source, std::span<const std::uint8_t> boot,
                        std::uint64_t offset, std::uint64_t length,
                        const std::function<bool(std::span<const std::uint8_t>)>& visit) {
  const std::uint64_t volume_end = std::min(saturating_add(offset, length), source.size());
  auto layout = exfat_layout(boot, offset, volume_end);
  if (!layout.ok()) return layout.error();
  if (!layout.value()) return {};
  const ExfatLayout& l = *layout.value();
  ClusterGeometry g;
  g.cluster_count = l.cluster_count;
  g.cluster_bytes = l.cluster_bytes;
  g.first_cluster_offset = l.heap_start;

  ClusterSet seen;
  std::uint64_t gathered = 0;
  std::uint32_t cluster = l.root_cluster;
  while (g.is_valid_cluster(cluster) && gathered < kDirCap && !seen.contains(cluster)) {
    seen.add({cluster, 1});
    const std::uint64_t len = std::min(l.cluster_bytes, kDirCap - gathered);
    auto bytes = source.read_vec(g.cluster_offset(cluster), len);
    if (!bytes.ok()) return bytes.error();
    gathered += len;
    if (!visit(bytes.value()) || cluster >= l.fat_len / 4) break;
    auto next = source.read_vec(l.fat_at + 4ull * cluster, 4);
    if (!next.ok()) return next.error();
    cluster = le32(next.value(), 0);
  }
  return {};
}

std::optional<ClusterRuns> exfat_file_clusters(const ExfatVolume& volume, std::uint32_t first,
                                               std::uint64_t length, bool no_fat_chain,
                                               bool deleted) {
  const ClusterGeometry& g = volume.geometry;
  const std::uint64_t count = div_ceil(length, g.cluster_bytes);
  if (count == 0 || count > g.cluster_count) return std::nullopt;
  const bool run_usable =
      g.is_valid_cluster(first) &&
      static_cast<std::uint64_t>(first) + count <= static_cast<std::uint64_t>(g.cluster_count) + 2;
  if (no_fat_chain) return run_usable ? std::optional(ClusterRuns{{first, count}}) : std::nullopt;
  auto chain = follow_chain(g, first, count);
  // Deleting clears a file's chain; when it no longer spans the file, the data is taken to
  // lie where the file started, as exFAT allocates contiguously wherever it can.
  if (deleted && cluster_total(chain) != count) {
    // A chain cut by a sector of the FAT that did not read goes as far as it shows, and on
    // from there as the run would.
    if (ends_unknown(g, chain)) {
      const std::uint64_t more = count - cluster_total(chain);
      const std::uint64_t end = chain.back().first + chain.back().count + more;
      if (end <= static_cast<std::uint64_t>(g.cluster_count) + 2) {
        chain.back().count += more;
        return chain;
      }
    }
    return run_usable ? std::optional(ClusterRuns{{first, count}}) : std::nullopt;
  }
  return chain;
}

std::vector<ExfatEntry> parse_exfat_dir(std::span<const std::uint8_t> bytes,
                                        std::span<const Stretch> unread) {
  std::vector<ExfatEntry> out;
  const std::size_t n = bytes.size() / kEntry;
  auto entry = [&](std::size_t i) { return bytes.subspan(i * kEntry, kEntry); };
  // Whether entries [from, to) all read.
  auto all_read = [&](std::size_t from, std::size_t to) {
    return !meets_any(unread, from * kEntry, to * kEntry);
  };
  std::size_t i = 0;
  while (i < n) {
    // An entry that did not read is stepped over; its zeros are not the directory's end.
    if (!all_read(i, i + 1)) {
      ++i;
      continue;
    }
    const auto file = entry(i);
    const std::uint8_t type = file[0];
    if (type == 0) break;
    if (type != 0x85 && type != 0x05) {
      ++i;
      continue;
    }
    const bool live = type == 0x85;
    const std::size_t sc = file[1];
    // A set with a piece that did not read is lost; the entries after its file entry are
    // looked at again, so a set that begins among them is still found.
    if (sc < 2 || sc > 18 || i + sc > n - 1 || !all_read(i, i + sc + 1) ||
        entry(i + 1)[0] != (live ? 0xC0 : 0x40)) {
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

Status walk_exfat(const SharedSource& source, const Volume& volume, std::uint64_t& id_counter,
                  const ScanFlag& stop, const EventSink& sink) {
  if (stop.load()) return {};
  auto opened = open_exfat(source, volume, &stop);
  if (!opened.ok()) return opened.error();
  if (!opened.value()) return {};
  ExfatVolume& v = *opened.value();
  const ClusterGeometry& g = v.geometry;
  if (!v.root.ok()) return v.root.error();

  VisitedClusters visited;
  mark_visited(visited, v.root_cluster);
  // Each cluster is read as a directory once: folders whose runs overlap, as on a damaged
  // card, would otherwise list the same entries again and again.
  ClusterSet dir_clusters;
  const ClusterRuns root_chain =
      follow_chain(g, v.root_cluster, div_ceil(kDirCap, g.cluster_bytes));
  dir_clusters.add_all(root_chain);
  GuessedChains guesses(g);
  guesses.hold(root_chain);
  guesses.hold(v.own_clusters);

  DirQueue<PendingDir> queue(visited);

  auto handle = [&](DirWork& work) {
    for (ExfatEntry& e : parse_exfat_dir(work.bytes, work.unread)) {
      if (stop.load()) return;
      const bool eff_deleted = e.deleted || work.deleted;
      // Clutter is never listed, but its clusters are a live file's all the same.
      if (!eff_deleted) guesses.hold(e.first_cluster);
      if (is_system_name(e.name)) continue;
      if (e.is_dir) {
        if (e.size == 0) continue;
        PendingDir dir{e.first_cluster, std::min(e.size, kDirCap), e.no_fat_chain, eff_deleted,
                       work.path.child(std::move(e.name))};
        queue.push(std::move(dir), eff_deleted, work.deleted);
        continue;
      }
      if (e.size == 0) continue;
      auto clusters = exfat_file_clusters(v, e.first_cluster, e.size, e.no_fat_chain, eff_deleted);
      if (!clusters || stop.load()) continue;
      if (!eff_deleted) {
        guesses.hold(*clusters);
        // A live chain cut short where the card no longer reads the FAT goes on once every live
        // file's clusters are known.
        const std::uint64_t count = div_ceil(e.size, g.cluster_bytes);
        if (guesses.must_wait(*clusters, count)) {
          guesses.wait(walked_file(id_counter, std::move(e.name), work.path, e.size, false,
                                   std::move(e.modified), {}),
                       e.first_cluster, count);
          continue;
        }
      }
      FoundFile f = walked_file(id_counter, std::move(e.name), work.path, e.size, eff_deleted,
                                std::move(e.modified), file_extents(g, *clusters, e.size));
      f.likely_overwritten = eff_deleted && v.any_in_use(*clusters);
      sink(scan_event::Found{std::move(f)});
    }
  };

  auto read_pending = [&](PendingDir& dir) -> std::optional<DirWork> {
    auto clusters =
        exfat_file_clusters(v, dir.first_cluster, dir.length, dir.no_fat_chain, dir.deleted);
    if (!clusters) return std::nullopt;
    if (!dir.deleted) guesses.hold(*clusters);
    const ClusterRuns unread = dir_clusters.add_all(*clusters);
    if (unread.empty()) return std::nullopt;
    auto bytes = read_chain(g, unread, dir.length);
    if (!bytes.ok()) return std::nullopt;
    return DirWork{std::move(bytes.value().bytes), std::move(dir.path), dir.deleted,
                   std::move(bytes.value().unread)};
  };

  DirWork root_work{std::move(v.root.value().bytes), {}, false, std::move(v.root.value().unread)};
  handle(root_work);
  // Once the live tree is read, every live file's clusters are known, and the live files whose
  // chains ran into entries no sector of the FAT gave can be followed on past them.
  queue.drain(stop, read_pending, handle,
              [&] { guesses.finish([&](FoundFile f) { sink(scan_event::Found{std::move(f)}); }); });
  return {};
}

}  // namespace tsn
