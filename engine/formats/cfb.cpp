#include "engine/formats/cfb.h"

#include <algorithm>
#include <vector>

#include "engine/internal/documents.h"
#include "engine/internal/walk_common.h"

namespace tsn {
namespace {

constexpr std::uint8_t kCfbMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint64_t kHeaderSize = 512;
constexpr std::size_t kHeaderFatSectors = 109;
constexpr std::size_t kHeaderFatSectorsAt = 76;
constexpr std::uint32_t kMiniCutoff = 4096;
constexpr std::size_t kEntrySize = 128;
constexpr std::size_t kMaxEntries = 100'000;
constexpr std::uint8_t kStream = 2;
constexpr std::uint8_t kRootStorage = 5;

// Sector numbers above this one are markers, never sectors.
constexpr std::uint32_t kMaxSector = 0xFFFFFFFA;
constexpr std::uint32_t kDifatMark = 0xFFFFFFFC;
constexpr std::uint32_t kFatMark = 0xFFFFFFFD;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;

constexpr std::array<std::uint8_t, 16> kInstallerClsid = {
    0x84, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

struct CfbHeader {
  std::uint32_t sector_size = 0;
  bool version4 = false;
  std::uint32_t fat_sectors = 0;
  std::uint32_t first_directory = 0;
  std::uint32_t first_difat = 0;
  std::uint32_t difat_sectors = 0;
};

// The FAT's own sectors as the header and the DIFAT chain list them, and the DIFAT sectors
// the chain went through.
struct SectorLists {
  std::vector<std::uint32_t> fat;
  std::vector<std::uint32_t> difat;
};

template <class T>
using Walked = Result<std::optional<T>>;

// The signature, the byte order and a sector size that goes with the version.
bool sectors_fit(ByteView h) {
  if (!bytes_at(h, 0, kCfbMagic, sizeof kCfbMagic) || h.size() < 32) return false;
  const std::uint16_t major = le16(h, 26);
  const std::uint16_t shift = le16(h, 30);
  return ((major == 3 && shift == 9) || (major == 4 && shift == 12)) && le16(h, 28) == 0xFFFE;
}

std::optional<CfbHeader> header_fields(ByteView h) {
  if (!sectors_fit(h) || le16(h, 32) != 6 || le32(h, 56) != kMiniCutoff) return std::nullopt;
  return CfbHeader{std::uint32_t{1} << le16(h, 30),
                   le16(h, 26) == 4,
                   le32(h, 44),
                   le32(h, 48),
                   le32(h, 68),
                   le32(h, 72)};
}

bool is_sector(std::uint32_t n, std::uint64_t avail) {
  return n <= kMaxSector && n < avail;
}

MaybeBytes read_sector(WindowReader& window, std::uint64_t start, std::uint32_t size,
                       std::uint32_t n) {
  // n was bounded by the sectors that fit in the source, so only start can push this over.
  const std::uint64_t offset = saturating_add(start, (std::uint64_t{n} + 1) * size);
  return read_range(window, offset, size);
}

Walked<SectorLists> list_fat_sectors(WindowReader& window, std::uint64_t start, ByteView h,
                                     const CfbHeader& header, std::uint64_t avail) {
  SectorLists lists;
  const std::size_t wanted = header.fat_sectors;
  for (std::size_t i = 0; i < std::min(wanted, kHeaderFatSectors); ++i) {
    lists.fat.push_back(le32(h, kHeaderFatSectorsAt + 4 * i));
  }
  const std::size_t per_sector = header.sector_size / 4 - 1;
  std::uint32_t next = header.first_difat;
  while (lists.fat.size() < wanted) {
    if (!is_sector(next, avail) || lists.difat.size() >= header.difat_sectors) {
      return std::optional<SectorLists>{};
    }
    lists.difat.push_back(next);
    auto sector = read_sector(window, start, header.sector_size, next);
    if (!sector) return sector.error();
    if (!sector.value()) return std::optional<SectorLists>{};
    const Bytes& s = *sector.value();
    for (std::size_t i = 0; i < per_sector && lists.fat.size() < wanted; ++i) {
      lists.fat.push_back(le32(s, 4 * i));
    }
    next = le32(s, header.sector_size - 4);
  }
  return std::optional<SectorLists>{std::move(lists)};
}

// Values past avail describe sectors that cannot lie in the source, so they are not kept: a
// header that lists as many FAT sectors as the source has sectors would otherwise ask for a
// hundred and twenty-eight values per sector of the source. They are still looked at, since
// one that is not free marks a sector in use beyond the source, and the file cannot end
// where the kept values say. Every listed sector must still be marked within what is kept.
Walked<std::vector<std::uint32_t>> read_fat(WindowReader& window, std::uint64_t start,
                                            std::uint32_t sector_size,
                                            const std::vector<std::uint32_t>& sectors,
                                            std::uint64_t avail) {
  using Fat = std::vector<std::uint32_t>;
  if (!std::all_of(sectors.begin(), sectors.end(),
                   [&](std::uint32_t n) { return is_sector(n, avail); })) {
    return std::optional<Fat>{};
  }
  const std::uint64_t per_sector = sector_size / 4;
  Fat fat;
  fat.reserve(std::min(saturating_mul(sectors.size(), per_sector), avail));
  for (std::uint32_t n : sectors) {
    auto sector = read_sector(window, start, sector_size, n);
    if (!sector) return sector.error();
    if (!sector.value()) return std::optional<Fat>{};
    const Bytes& s = *sector.value();
    for (std::size_t i = 0; i < per_sector; ++i) {
      const std::uint32_t value = le32(s, 4 * i);
      if (fat.size() < avail) {
        fat.push_back(value);
      } else if (value != kFree) {
        return std::optional<Fat>{};
      }
    }
  }
  return std::optional<Fat>{std::move(fat)};
}

bool all_marked(const std::vector<std::uint32_t>& fat, const std::vector<std::uint32_t>& sectors,
                std::uint32_t mark) {
  return std::all_of(sectors.begin(), sectors.end(), [&](std::uint32_t n) {
    return n < fat.size() && (fat[n] == mark || fat[n] == kEndOfChain);
  });
}

// The sectors in use, counted to the last one the FAT does not call free.
std::uint64_t used_sectors(const std::vector<std::uint32_t>& fat) {
  const auto last =
      std::find_if(fat.rbegin(), fat.rend(), [](std::uint32_t v) { return v != kFree; });
  return static_cast<std::uint64_t>(fat.rend() - last);
}

// Whether the directory's chain ends within the FAT, no longer than the sectors in use, so
// a loop in the chain costs no more than the file's own size.
bool chain_fits(const std::vector<std::uint32_t>& fat, std::uint32_t first, std::uint64_t used) {
  std::uint64_t count = 0;
  for (std::uint32_t n = first; n != kEndOfChain; n = fat[n]) {
    if (n > kMaxSector || n >= fat.size() || ++count > used) return false;
  }
  return true;
}

// A name is UTF-16 in at most 64 bytes; the length field of a damaged entry may say more, or
// an odd count.
std::string entry_name(ByteView e) {
  std::size_t len = std::min<std::size_t>(le16(e, 64), 64) & ~std::size_t{1};
  while (len >= 2 && le16(e, len - 2) == 0) len -= 2;
  std::vector<std::uint16_t> units(len / 2);
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = le16(e, 2 * i);
  return utf16_to_string(units);
}

CfbEntry entry_at(ByteView e, bool version4) {
  return {entry_name(e), le32(e, 116), e[66], version4 ? le64(e, 120) : le32(e, 120)};
}

// The entries of the directory's sectors in chain order; false when a sector is missing, the
// first entry is not the root storage or there is no entry at all.
Result<bool> read_directory(WindowReader& window, std::uint64_t start, const CfbHeader& header,
                            const std::vector<std::uint32_t>& fat, CfbInfo& info) {
  for (std::uint32_t n = header.first_directory;
       n != kEndOfChain && info.entries.size() < kMaxEntries; n = fat[n]) {
    auto sector = read_sector(window, start, header.sector_size, n);
    if (!sector) return sector.error();
    if (!sector.value()) return false;
    const ByteView s = *sector.value();
    for (std::size_t at = 0; at < s.size() && info.entries.size() < kMaxEntries; at += kEntrySize) {
      const ByteView e = s.subspan(at, kEntrySize);
      if (info.entries.empty()) {
        if (e[66] != kRootStorage) return false;
        std::copy_n(e.begin() + 80, 16, info.root_clsid.begin());
      }
      info.entries.push_back(entry_at(e, header.version4));
    }
  }
  return !info.entries.empty();
}

bool any_named(std::span<const CfbEntry> entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const CfbEntry& e) { return e.name == name; });
}

// How many sectors the FAT chain from each sector holds, nullopt for a chain that loops or
// runs into a number that is no sector. Every sector's answer is kept, so a directory whose
// many entries share one long chain costs a single walk of it.
class ChainLengths {
 public:
  explicit ChainLengths(std::span<const std::uint32_t> fat) : fat_(fat), known_(fat.size(), kNew) {}

  std::optional<std::uint64_t> from(std::uint32_t start) {
    std::uint32_t tail = 0;
    for (std::uint32_t s = start; s != kEndOfChain; s = fat_[s]) {
      if (s > kMaxSector || s >= fat_.size() || known_[s] == kWalking) {
        tail = kBroken;
        break;
      }
      if (known_[s] != kNew) {
        tail = known_[s];
        break;
      }
      known_[s] = kWalking;
      path_.push_back(s);
    }
    // A chain of distinct sectors is shorter than the FAT, so lengths stay below the marks.
    // Back along the path, tail ends as the answer for start itself.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (tail != kBroken) ++tail;
      known_[*it] = tail;
    }
    path_.clear();
    if (tail == kBroken) return std::nullopt;
    return tail;
  }

 private:
  static constexpr std::uint32_t kNew = 0xFFFFFFFF;
  static constexpr std::uint32_t kWalking = 0xFFFFFFFE;
  static constexpr std::uint32_t kBroken = 0xFFFFFFFD;

  std::span<const std::uint32_t> fat_;
  std::vector<std::uint32_t> known_;
  std::vector<std::uint32_t> path_;
};

}  // namespace

bool sniff_cfb(ByteView b) {
  return sectors_fit(b);
}

CfbWalk parse_cfb(WindowReader& window, std::uint64_t start, std::uint64_t cap) {
  using Info = std::optional<CfbInfo>;
  auto head = read_range(window, start, kHeaderSize);
  if (!head) return head.error();
  if (!head.value()) return Info{};
  const ByteView h = *head.value();
  const std::optional<CfbHeader> header = header_fields(h);
  if (!header) return Info{};
  const std::uint64_t size = window.source().size();
  const std::uint64_t room = size > start ? size - start : 0;
  const std::uint64_t avail = std::min(room, cap) / header->sector_size;
  if (header->fat_sectors == 0 || header->fat_sectors > avail || header->difat_sectors > avail) {
    return Info{};
  }

  auto lists = list_fat_sectors(window, start, h, *header, avail);
  if (!lists) return lists.error();
  if (!lists.value()) return Info{};
  auto fat = read_fat(window, start, header->sector_size, lists.value()->fat, avail);
  if (!fat) return fat.error();
  if (!fat.value()) return Info{};

  CfbInfo info;
  info.fat = std::move(*fat.value());
  if (!all_marked(info.fat, lists.value()->fat, kFatMark) ||
      !all_marked(info.fat, lists.value()->difat, kDifatMark)) {
    return Info{};
  }
  const std::uint64_t used = used_sectors(info.fat);
  info.length = saturating_mul(used + 1, header->sector_size);
  if (used == 0 || info.length > cap || saturating_add(start, info.length) > size) return Info{};
  if (!chain_fits(info.fat, header->first_directory, used)) return Info{};

  auto directory = read_directory(window, start, *header, info.fat, info);
  if (!directory) return directory.error();
  if (!directory.value()) return Info{};
  info.sector_size = header->sector_size;
  info.mini_cutoff = kMiniCutoff;
  return Info{std::move(info)};
}

bool has_quill_storage(std::span<const CfbEntry> entries) {
  return any_named(entries, "Quill");
}

std::string_view cfb_ext(const CfbInfo& info) {
  const std::span<const CfbEntry> entries = info.entries;
  if (any_named(entries, "WordDocument")) return "doc";
  if (any_named(entries, "Workbook") || any_named(entries, "Book")) return "xls";
  if (any_named(entries, "PowerPoint Document")) return "ppt";
  const bool message = std::any_of(entries.begin(), entries.end(), [](const CfbEntry& e) {
    return e.name.starts_with("__substg1.0_") || e.name == "__nameid_version1.0";
  });
  if (message) return "msg";
  if (any_named(entries, "VisioDocument")) return "vsd";
  if (has_quill_storage(entries)) return "pub";
  if (info.root_clsid == kInstallerClsid) return "msi";
  return "ole";
}

CarveHit carve_cfb(WindowReader& window, const CarveAt& at) {
  auto walk = parse_cfb(window, at.start, at.cap);
  if (!walk) return walk.error();
  if (!walk.value()) return no_hit();
  return carved(walk.value()->length, cfb_ext(*walk.value()));
}

// Whole compound files prove nothing more than that their large streams have the sectors their
// sizes need; streams below the cutoff live in the mini stream, which the root's chain holds.
std::optional<Condition> check_compound(ByteView bytes) {
  MemoryWindow memory(bytes);
  auto walk = parse_cfb(memory.window(), 0, bytes.size());
  if (!walk || !walk.value()) return Condition::Damaged;
  const CfbInfo& info = *walk.value();
  ChainLengths chains(info.fat);
  for (const CfbEntry& entry : info.entries) {
    const bool followed = (entry.object_type == kStream && entry.size >= info.mini_cutoff) ||
                          (entry.object_type == kRootStorage && entry.size != 0);
    if (!followed) continue;
    if (entry.start_sector == kEndOfChain) return Condition::Damaged;
    const auto sectors = chains.from(entry.start_sector);
    if (!sectors || *sectors * info.sector_size < entry.size) return Condition::Damaged;
  }
  return std::nullopt;
}

}  // namespace tsn
