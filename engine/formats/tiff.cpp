#include "engine/formats/tiff.h"

#include <algorithm>
#include <vector>

#include "engine/internal/pass_memory.h"

namespace tsn {
namespace {

// A TIFF says nothing of its length: the walk proves it from what its directories point at.
// These bound what a damaged or hostile file can make the walk do.
constexpr std::size_t kMaxDirectories = 64;
constexpr std::uint16_t kMaxEntries = 2000;
constexpr std::uint32_t kMaxValues = 1'048'576;
// Strip and tile offsets and counts read for one file, all its directories together: a camera
// file has a few thousand, and a file made to have more costs no more than this.
constexpr std::uint64_t kMaxFileValues = 4 * std::uint64_t{kMaxValues};
constexpr std::size_t kMaxMake = 64;
// Sub-directories a directory may name through its SubIFDs entries, all of them together.
constexpr std::size_t kMaxSubIfds = 64;

constexpr std::uint16_t kImageWidth = 256;
constexpr std::uint16_t kMake = 271;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kStripByteCounts = 279;
constexpr std::uint16_t kTileOffsets = 324;
constexpr std::uint16_t kTileByteCounts = 325;
constexpr std::uint16_t kSubIfds = 330;
constexpr std::uint16_t kJpegOffset = 513;
constexpr std::uint16_t kJpegLength = 514;
constexpr std::uint16_t kExifIfd = 34665;
constexpr std::uint16_t kGpsIfd = 34853;
constexpr std::uint16_t kInteropIfd = 40965;
constexpr std::uint16_t kDngVersion = 50706;

// Directory offsets at or beyond the cap cannot belong to a file the walk would carve.
bool directory_ok(std::uint32_t offset) {
  return offset >= 8 && offset < kTiffCap;
}

// Every field of the file is in the byte order its header names.
struct Order {
  bool little = true;

  std::uint16_t u16(ByteView b, std::size_t at) const { return little ? le16(b, at) : be16(b, at); }
  std::uint32_t u32(ByteView b, std::size_t at) const { return little ? le32(b, at) : be32(b, at); }
};

// Bytes per value of the field types; 0 for a type no TIFF defines.
std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

using Values = std::vector<std::uint64_t>;
using MaybeValues = Result<std::optional<Values>>;

// The SHORT, LONG or IFD values of the 12-byte entry at `entry` of a directory's bytes; at
// most `keep` of them are read, though the whole list must lie below limit.
MaybeValues tiff_entry_values(WindowReader& window, std::uint64_t base, std::uint64_t limit,
                              ByteView directory, std::size_t entry, bool little,
                              std::uint32_t keep = kMaxValues) {
  const Order order{little};
  const std::uint16_t type = order.u16(directory, entry + 2);
  const std::uint32_t count = order.u32(directory, entry + 4);
  const std::uint64_t element = type == 3 ? 2 : (type == 4 || type == 13) ? 4 : 0;
  if (element == 0 || count == 0 || count > kMaxValues) return std::optional<Values>{};
  const std::uint64_t size = element * count;
  const std::uint32_t wanted = std::min(count, keep);
  Bytes far;
  ByteView bytes = directory.subspan(entry + 8, 4);
  if (size > 4) {
    const std::uint64_t at = saturating_add(base, order.u32(directory, entry + 8));
    if (saturating_add(at, size) > limit) return std::optional<Values>{};
    auto got = read_range_vec(window, at, element * wanted);
    if (!got) return got.error();
    if (!got.value()) return std::optional<Values>{};
    far = std::move(*got.value());
    bytes = far;
  }
  Values values(wanted);
  for (std::uint32_t i = 0; i < wanted; ++i) {
    values[i] = element == 2 ? order.u16(bytes, 2 * i) : order.u32(bytes, 4 * i);
  }
  return std::optional<Values>{std::move(values)};
}

// What the walk keeps of one directory.
struct IfdSummary {
  // Directories this one points to, in the order of its entries.
  std::vector<std::uint64_t> children;
  std::optional<Bytes> make;
  // The furthest byte this directory proves the file's, from the file's start.
  std::uint64_t end = 0;
  std::uint32_t next = 0;
  bool dng = false;
  bool image = false;
};

// A directory either summed up, or not a directory at all; a region past the limit condemns
// the whole file.
enum class IfdVerdict { Usable, Unusable, RegionPastLimit };

struct DirectoryRead {
  IfdVerdict verdict = IfdVerdict::Unusable;
  IfdSummary summary;
};

struct Walk {
  WindowReader& window;
  std::uint64_t start;
  std::uint64_t limit;
  Order order;
  // What is left of kMaxFileValues.
  std::uint64_t& values_left;
  // Where the regions of image data begin and how long each is said to be: only a region's
  // start is a directory's word, its end is the count's.
  OwnParts& regions;
  std::optional<std::uint64_t>& first_region;
};

// The Make text: in the entry itself when it fits there, otherwise its first bytes where the
// entry points.
Result<std::optional<Bytes>> make_of(const Walk& w, ByteView entry, std::uint64_t data_size) {
  if (data_size <= 4) {
    return std::optional<Bytes>{Bytes(entry.begin() + 8, entry.begin() + 8 + data_size)};
  }
  const std::uint64_t count = w.order.u32(entry, 4);
  return read_range_vec(w.window, saturating_add(w.start, w.order.u32(entry, 8)),
                        std::min<std::uint64_t>(count, kMaxMake));
}

// What one pass over a directory's entries finds. The lists of strips and tiles are read
// after it, once each: where a damaged directory repeats such a tag, its last entry counts.
struct EntryScan {
  IfdSummary summary;
  std::optional<std::size_t> strip_offsets, strip_counts, tile_offsets, tile_counts;
  std::optional<std::uint64_t> jpeg_offset, jpeg_length;
  std::size_t unrecognised = 0;
  std::size_t sub_ifds = 0;
};

// Raises the summary's end over a region of image data, which lies inside the limit.
void cover_region(const Walk& w, IfdSummary& s, std::uint64_t offset, std::uint64_t region_end) {
  s.end = std::max(s.end, region_end);
  w.first_region = std::min(w.first_region.value_or(offset), offset);
  w.regions.add(offset, region_end - offset);
}

// Raises end over the regions that an offsets list and a byte-counts list pair up, position
// by position. False when one of them runs past the limit.
Result<bool> cover_regions(const Walk& w, ByteView directory, std::optional<std::size_t> offsets_at,
                           std::optional<std::size_t> counts_at, IfdSummary& s) {
  if (!offsets_at || !counts_at) return true;
  // Past the file's budget the regions go uncounted, and the file ends where the rest prove.
  const std::uint64_t values = std::uint64_t{w.order.u32(directory, *offsets_at + 4)} +
                               w.order.u32(directory, *counts_at + 4);
  if (values > w.values_left) return true;
  w.values_left -= values;
  auto offsets =
      tiff_entry_values(w.window, w.start, w.limit, directory, *offsets_at, w.order.little);
  if (!offsets) return offsets.error();
  if (!offsets.value()) return true;
  auto counts =
      tiff_entry_values(w.window, w.start, w.limit, directory, *counts_at, w.order.little);
  if (!counts) return counts.error();
  if (!counts.value()) return true;
  const Values& o = *offsets.value();
  const Values& c = *counts.value();
  for (std::size_t i = 0; i < std::min(o.size(), c.size()); ++i) {
    if (c[i] == 0) continue;
    const std::uint64_t region_end = saturating_add(o[i], c[i]);
    if (saturating_add(w.start, region_end) > w.limit) return false;
    cover_region(w, s, o[i], region_end);
  }
  return true;
}

// One entry of a known type, the 12 bytes at `at` of the directory.
Result<bool> scan_entry(const Walk& w, ByteView dir, std::size_t at, std::uint64_t element,
                        EntryScan& scan) {
  IfdSummary& s = scan.summary;
  const ByteView entry = dir.subspan(at, 12);
  const std::uint16_t tag = w.order.u16(entry, 0);
  const std::uint32_t value = w.order.u32(entry, 8);
  const std::uint64_t data_size = element * w.order.u32(entry, 4);
  // Data past the limit is no proof of the file's end; a region there is judged below.
  if (data_size > 4 && saturating_add(w.start, value + data_size) <= w.limit) {
    s.end = std::max(s.end, value + data_size);
  }
  switch (tag) {
    case kMake:
      if (w.order.u32(entry, 4) != 0) {
        auto make = make_of(w, entry, data_size);
        if (!make) return make.error();
        s.make = std::move(make.value());
      }
      break;
    case kStripOffsets:
      scan.strip_offsets = at;
      break;
    case kStripByteCounts:
      scan.strip_counts = at;
      break;
    case kTileOffsets:
      scan.tile_offsets = at;
      break;
    case kTileByteCounts:
      scan.tile_counts = at;
      break;
    case kSubIfds:
      if (scan.sub_ifds < kMaxSubIfds) {
        auto subs = tiff_entry_values(w.window, w.start, w.limit, dir, at, w.order.little,
                                      static_cast<std::uint32_t>(kMaxSubIfds - scan.sub_ifds));
        if (!subs) return subs.error();
        if (subs.value()) {
          scan.sub_ifds += subs.value()->size();
          s.children.insert(s.children.end(), subs.value()->begin(), subs.value()->end());
        }
      }
      break;
    case kExifIfd:
    case kGpsIfd:
    case kInteropIfd:
      s.children.push_back(value);
      break;
    case kJpegOffset:
      scan.jpeg_offset = value;
      break;
    case kJpegLength:
      scan.jpeg_length = value;
      break;
    case kDngVersion:
      s.dng = true;
      break;
    default:
      break;
  }
  s.image = s.image || tag == kImageWidth || tag == kStripOffsets || tag == kTileOffsets ||
            tag == kSubIfds || tag == kJpegOffset || tag == kExifIfd;
  return true;
}

// The entries of one directory whose bytes are `dir`, at offset `o` from the start.
Result<DirectoryRead> read_entries(const Walk& w, ByteView dir, std::uint64_t o, std::uint16_t n) {
  EntryScan scan;
  IfdSummary& s = scan.summary;
  s.next = w.order.u32(dir, 2 + 12 * std::size_t{n});
  s.end = o + 12 * std::uint64_t{n} + 6;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 2 + 12 * i;
    const std::uint64_t element = type_size(w.order.u16(dir, at + 2));
    if (element == 0) {
      ++scan.unrecognised;
      continue;
    }
    auto got = scan_entry(w, dir, at, element, scan);
    if (!got) return got.error();
  }
  // Mostly entries of types TIFF does not have: these bytes were never a directory.
  if (2 * scan.unrecognised > n) return DirectoryRead{};

  DirectoryRead read{IfdVerdict::RegionPastLimit, {}};
  for (auto [offsets, counts] : {std::pair{scan.strip_offsets, scan.strip_counts},
                                 std::pair{scan.tile_offsets, scan.tile_counts}}) {
    auto inside = cover_regions(w, dir, offsets, counts, s);
    if (!inside) return inside.error();
    if (!inside.value()) return read;
  }
  if (scan.jpeg_offset && scan.jpeg_length && *scan.jpeg_length > 0) {
    const std::uint64_t region_end = *scan.jpeg_offset + *scan.jpeg_length;
    if (saturating_add(w.start, region_end) > w.limit) return read;
    cover_region(w, s, *scan.jpeg_offset, region_end);
  }
  read.verdict = IfdVerdict::Usable;
  read.summary = std::move(s);
  return read;
}

// The directory at offset `o` from the start, read whole.
Result<DirectoryRead> read_directory(const Walk& w, std::uint64_t o) {
  const std::uint64_t pos = saturating_add(w.start, o);
  auto count = peek_bytes<2>(w.window, pos);
  if (!count) return count.error();
  if (!count.value()) return DirectoryRead{};
  const std::uint16_t n = w.order.u16(*count.value(), 0);
  if (n < 1 || n > kMaxEntries) return DirectoryRead{};
  const std::uint64_t size = 12 * std::uint64_t{n} + 6;
  if (saturating_add(pos, size) > w.limit) return DirectoryRead{};
  auto dir = read_range_vec(w.window, pos, size);
  if (!dir) return dir.error();
  if (!dir.value()) return DirectoryRead{};
  return read_entries(w, *dir.value(), o, n);
}

// The upper-case letters of a maker's name begin with `prefix`.
bool make_starts(const Bytes& make, std::string_view prefix) {
  if (make.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    std::uint8_t c = make[i];
    if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
    if (c != static_cast<std::uint8_t>(prefix[i])) return false;
  }
  return true;
}

// Camera makers mark their RAW files in the header when they change it at all, otherwise only
// by the maker's name; a DNG names the camera that took it, whichever converted it.
std::string_view extension_of(ByteView header, bool dng, const std::optional<Bytes>& make) {
  if (bytes_at(header, 0, "IIU\0", 4)) return "rw2";
  if (bytes_at(header, 0, "IIRO", 4) || bytes_at(header, 0, "IIRS", 4)) return "orf";
  if (bytes_at(header, 8, "CR", 2)) return "cr2";
  if (dng) return "dng";
  if (make) {
    if (make_starts(*make, "NIKON")) return "nef";
    if (make_starts(*make, "SONY")) return "arw";
    if (make_starts(*make, "PENTAX") || make_starts(*make, "RICOH")) return "pef";
    if (make_starts(*make, "SAMSUNG")) return "srw";
  }
  return "tif";
}

}  // namespace

// Either byte order, and the little-endian variants cameras write.
bool sniff_tiff(ByteView b) {
  if (bytes_at(b, 0, "II*\0", 4) || bytes_at(b, 0, "IIRO", 4) || bytes_at(b, 0, "IIRS", 4) ||
      bytes_at(b, 0, "IIU\0", 4)) {
    return directory_ok(le32(b, 4));
  }
  return bytes_at(b, 0, "MM\0*", 4) && directory_ok(be32(b, 4));
}

// The chain of directories and the tree they point into, each directory read once: the file
// ends at the furthest byte any of them proves its own. The next directory of a chain is
// visited before the children of the one that named it.
CarveHit carve_tiff(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  auto head = peek_bytes<16>(window, at.start);
  if (!head) return head.error();
  if (!head.value()) return no_hit();
  const ByteView header = *head.value();
  std::uint64_t values_left = kMaxFileValues;
  OwnParts regions(at.start);
  std::optional<std::uint64_t> first_region;
  const Walk w{window,      at.start, limit,       Order{header[0] == 'I'},
               values_left, regions,  first_region};

  std::vector<std::uint64_t> stack = {w.order.u32(header, 4)};
  std::vector<std::uint64_t> visited;
  std::vector<std::uint64_t> directories;
  std::uint64_t total_end = 8;
  std::optional<Bytes> make;
  bool dng = false;
  while (!stack.empty()) {
    const std::uint64_t o = stack.back();
    stack.pop_back();
    if (o < 8 || visited.size() >= kMaxDirectories ||
        std::find(visited.begin(), visited.end(), o) != visited.end()) {
      continue;
    }
    // A header inside an earlier picture whose directories are that picture's is a piece of it.
    if (at.memory != nullptr && at.memory->claimed.holds(saturating_add(at.start, o))) {
      return no_hit();
    }
    const bool first = visited.empty();
    visited.push_back(o);
    auto read = read_directory(w, o);
    if (!read) return read.error();
    IfdSummary& s = read.value().summary;
    switch (read.value().verdict) {
      case IfdVerdict::RegionPastLimit:
        return no_hit();
      case IfdVerdict::Unusable:
        if (first) return no_hit();
        continue;
      case IfdVerdict::Usable:
        break;
    }
    if (first && !s.image) return no_hit();
    directories.push_back(o);
    total_end = std::max(total_end, s.end);
    stack.insert(stack.end(), s.children.begin(), s.children.end());
    if (s.next != 0) stack.push_back(s.next);
    if (!make) make = std::move(s.make);
    dng = dng || s.dng;
  }
  if (visited.empty()) return no_hit();
  const std::string_view ext = extension_of(header, dng, make);
  if (!first_region) return Carved{total_end, ext, std::nullopt, std::nullopt, {}, directories};
  // Past the first region's first byte, regions are proven by nothing but their counts; what
  // starts where one of them does with the length it is given is the file's own (a preview, a
  // strip of raw data).
  const std::uint64_t open_from = *first_region + 1;
  std::vector<OwnPart> own = regions.take();
  std::erase_if(own, [&](const OwnPart& part) { return part.at < open_from; });
  return Carved{total_end, ext, std::nullopt, open_from, std::move(own), std::move(directories)};
}

}  // namespace tsn
