#include "engine/walk_common.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tsn {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(std::uint16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::uint64_t ClusterGeometry::cluster_offset(std::uint32_t c) const {
  const std::uint64_t index = c >= 2 ? c - 2u : 0;
  std::uint64_t rel, off;
  if (__builtin_mul_overflow(index, cluster_bytes, &rel) ||
      __builtin_add_overflow(first_cluster_offset, rel, &off)) {
    return UINT64_MAX;
  }
  return off;
}

bool mark_visited(VisitedClusters& set, std::uint32_t cluster) {
  return !set.insert(cluster).second;
}

void mark_found(FoundSet& set, std::uint64_t offset) {
  set.insert(offset);
}

std::vector<std::uint32_t> follow_chain(const ClusterGeometry& g, std::uint32_t first,
                                        std::uint64_t most) {
  std::vector<std::uint32_t> chain;
  VisitedClusters guard;
  std::uint32_t cluster = first;
  while (g.is_valid_cluster(cluster) && chain.size() < most && !mark_visited(guard, cluster)) {
    chain.push_back(cluster);
    if (cluster >= g.fat.size()) break;
    cluster = g.fat[cluster];
  }
  return chain;
}

Result<Bytes> read_chain(const ClusterGeometry& g, std::span<const std::uint32_t> clusters,
                         std::uint64_t cap) {
  Bytes out;
  for (std::uint32_t c : clusters) {
    if (out.size() >= cap) break;
    auto bytes = g.source->read_vec(g.cluster_offset(c), g.cluster_bytes);
    if (!bytes) return bytes.error();
    out.insert(out.end(), bytes.value().begin(), bytes.value().end());
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

Result<Bytes> fat_read_clusters(const ClusterGeometry& g, std::span<const std::uint32_t> clusters) {
  return read_chain(g, clusters, UINT64_MAX);
}

std::vector<Extent> file_extents(const ClusterGeometry& g, std::span<const std::uint32_t> clusters,
                                 std::uint64_t size) {
  std::vector<Extent> extents;
  std::uint64_t remaining = size;
  for (std::uint32_t c : clusters) {
    if (remaining == 0) break;
    const std::uint64_t offset = g.cluster_offset(c);
    const std::uint64_t len = std::min(remaining, g.cluster_bytes);
    remaining -= len;
    if (!extents.empty() && extents.back().offset + extents.back().len == offset) {
      extents.back().len += len;
    } else {
      extents.push_back({offset, len});
    }
  }
  return extents;
}

std::string utf16_to_string(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_utf8(out,
                  0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string latin1_to_string(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) append_utf8(out, b);
  return out;
}

bool is_system_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kClutter = {
      ".apdisk",
      ".DS_Store",
      ".fseventsd",
      ".Spotlight-V100",
      ".TemporaryItems",
      ".VolumeIcon.icns",
      ".DocumentRevisions-V100",
      "System Volume Information",
  };
  if (name.size() > 1 && name.starts_with("._")) return true;
  return std::find(kClutter.begin(), kClutter.end(), name) != kClutter.end();
}

bool is_usable_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(name[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<std::uint8_t>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

FoundFile walked_file(std::uint64_t& id_counter, std::string name,
                      const std::vector<std::string>& folder, std::uint64_t size, bool deleted,
                      std::optional<std::string> modified, std::vector<Extent> extents) {
  FoundFile f;
  f.id = ++id_counter;
  f.ext = extension_of(name);
  f.kind = category_for_ext(f.ext);
  f.name = std::move(name);
  f.folder = folder;
  f.has_original_folder = true;
  f.size = size;
  f.deleted = deleted;
  f.found_by = FoundBy::QuickScan;
  f.modified = std::move(modified);
  f.extents = std::move(extents);
  f.condition = Condition::Unchecked;
  return f;
}

std::optional<std::string> timestamp_text(std::uint32_t t) {
  const unsigned seconds = (t & 0x1F) * 2;
  const unsigned minutes = (t >> 5) & 0x3F;
  const unsigned hours = (t >> 11) & 0x1F;
  const unsigned day = (t >> 16) & 0x1F;
  const unsigned month = (t >> 21) & 0x0F;
  const unsigned year = (t >> 25) + 1980;
  if (hours >= 24 || day == 0 || month < 1 || month > 12 || minutes >= 60 || seconds >= 60) {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hours, minutes,
                     seconds);
}

}  // namespace tsn
