#include "engine/formats/bmff.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tsn {
namespace {

// More top-level boxes than any real file has.
constexpr int kMaxBoxes = 10000;
constexpr std::uint64_t kBoxHeader = 8;

// The box types that may stand at the top level of a file; any other ends it.
constexpr char kTopLevelBoxes[][5] = {"ftyp", "moov", "mdat", "free", "skip", "wide",
                                      "uuid", "meta", "pdin", "moof", "mfra", "styp",
                                      "sidx", "prft", "pnot", "PICT", "idat", "iinf"};

struct BrandExt {
  char brand[5];
  std::string_view ext;
};

constexpr BrandExt kBrandExts[] = {
    {"3gp4", "3gp"},  {"3gp5", "3gp"},  {"3gp6", "3gp"},  {"3g2a", "3gp"},  {"M4V ", "m4v"},
    {"M4VH", "m4v"},  {"M4VP", "m4v"},  {"avif", "avif"}, {"crx ", "cr3"},  {"heic", "heic"},
    {"heim", "heic"}, {"heis", "heic"}, {"heix", "heic"}, {"hevc", "heic"}, {"mif1", "heic"},
    {"msf1", "heic"}, {"qt  ", "mov"},
};

bool type_is(std::span<const std::uint8_t> header, const char* type) {
  return std::memcmp(header.data() + 4, type, 4) == 0;
}

bool is_top_level(std::span<const std::uint8_t> header) {
  return std::any_of(std::begin(kTopLevelBoxes), std::end(kTopLevelBoxes),
                     [&](const char* type) { return type_is(header, type); });
}

std::string_view ext_for_brand(std::span<const std::uint8_t> brand) {
  for (const BrandExt& row : kBrandExts) {
    if (std::memcmp(brand.data(), row.brand, 4) == 0) return row.ext;
  }
  return "mp4";
}

// Calls f(type, contents) for each box that fits in `bytes`, in order, up to the first that
// does not.
template <class F>
void for_each_box(ByteView bytes, F&& f) {
  std::size_t pos = 0;
  while (bytes.size() - pos >= kBoxHeader) {
    std::uint64_t length = be32(bytes, pos);
    std::uint64_t header = kBoxHeader;
    if (length == 1) {
      if (bytes.size() - pos < 2 * kBoxHeader) return;
      length = be64(bytes, pos + 8);
      header = 2 * kBoxHeader;
    } else if (length == 0) {
      length = bytes.size() - pos;
    }
    if (length < header || length > bytes.size() - pos) return;
    f(bytes.subspan(pos + 4, 4), bytes.subspan(pos + header, length - header));
    pos += length;
  }
}

bool is_type(ByteView type, const char* name) {
  return std::memcmp(type.data(), name, 4) == 0;
}

// A full box's table: its entries of `width` bytes after `skip` bytes of fields, as many as its
// count says and its contents hold.
struct Table {
  ByteView entries;
  std::size_t count = 0;

  static Table of(ByteView contents, std::size_t skip, std::size_t width) {
    if (contents.size() < skip + 4) return {};
    const ByteView entries = contents.subspan(skip + 4);
    return {entries, std::min<std::size_t>(be32(contents, skip), entries.size() / width)};
  }
};

// Where one track's samples start, from its sample table's chunk offsets, samples per chunk
// and sample sizes, as offsets from the file's start; those on a sector go to `out`. Bounded by
// the tables' sizes: every step takes an entry of one of them.
class TrackSamples {
 public:
  void take(ByteView type, ByteView contents) {
    if (is_type(type, "stco")) chunks_ = Table::of(contents, 4, 4), wide_ = false;
    if (is_type(type, "co64")) chunks_ = Table::of(contents, 4, 8), wide_ = true;
    if (is_type(type, "stsc")) runs_ = Table::of(contents, 4, 12);
    if (is_type(type, "stsz") && contents.size() >= 8) {
      fixed_size_ = be32(contents, 4);
      sizes_ = Table::of(contents, 8, 4);
    }
  }

  void starts(std::uint64_t file_start, std::uint64_t length, std::vector<std::uint64_t>& out) {
    std::size_t run = 0;
    std::size_t sample = 0;
    for (std::size_t chunk = 0; chunk < chunks_.count; ++chunk) {
      while (run + 1 < runs_.count && be32(runs_.entries, (run + 1) * 12) <= chunk + 1) ++run;
      const std::uint32_t per_chunk = runs_.count == 0 ? 0 : be32(runs_.entries, run * 12 + 4);
      std::uint64_t at = wide_ ? be64(chunks_.entries, chunk * 8) : be32(chunks_.entries, chunk * 4);
      // Samples of one size are sound, whose chunks start where their first sample does.
      if (fixed_size_ != 0) {
        if (per_chunk != 0) keep(at, file_start, length, out);
        continue;
      }
      for (std::uint32_t k = 0; k < per_chunk && sample < sizes_.count; ++k, ++sample) {
        keep(at, file_start, length, out);
        at = saturating_add(at, be32(sizes_.entries, sample * 4));
      }
    }
  }

 private:
  static void keep(std::uint64_t at, std::uint64_t file_start, std::uint64_t length,
                   std::vector<std::uint64_t>& out) {
    if (at < length && (file_start + at) % kCandidateSector == 0 && out.size() <= kMaxOwnStarts) {
      out.push_back(at);
    }
  }

  Table chunks_;
  bool wide_ = false;
  Table runs_;
  Table sizes_;
  std::uint32_t fixed_size_ = 0;
};

// The samples of every track of a movie box's contents that start on a sector: a film's
// frames, which are its own however much a motion-JPEG frame looks like a photo.
std::vector<std::uint64_t> movie_samples(ByteView movie, std::uint64_t file_start,
                                         std::uint64_t length) {
  std::vector<std::uint64_t> out;
  for_each_box(movie, [&](ByteView type, ByteView track) {
    if (!is_type(type, "trak")) return;
    for_each_box(track, [&](ByteView type, ByteView media) {
      if (!is_type(type, "mdia")) return;
      for_each_box(media, [&](ByteView type, ByteView info) {
        if (!is_type(type, "minf")) return;
        for_each_box(info, [&](ByteView type, ByteView table) {
          if (!is_type(type, "stbl")) return;
          TrackSamples samples;
          for_each_box(table, [&](ByteView type, ByteView contents) {
            samples.take(type, contents);
          });
          samples.starts(file_start, length, out);
        });
      });
    });
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool sniff_bmff(ByteView b) {
  if (b.size() < 12 || !bytes_at(b, 4, "ftyp", 4)) return false;
  const std::uint32_t box_size = be32(b, 0);
  if (box_size < 16 || box_size > 512) return false;
  return std::all_of(b.begin() + 8, b.begin() + 12,
                     [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// A file is whole when its top-level boxes chain to a clean end and it holds both media data
// and the metadata that describes it.
CarveHit bmff_walk(WindowReader& window, std::uint64_t start, std::uint64_t cap) {
  auto head = peek_bytes<12>(window, start);
  if (!head) return head.error();
  if (!head.value() || !type_is(*head.value(), "ftyp")) return no_hit();
  const std::string_view ext = ext_for_brand(std::span(*head.value()).subspan(8, 4));

  const std::uint64_t size = window.source().size();
  std::uint64_t pos = start;
  bool media_seen = false;
  bool metadata_seen = false;
  std::optional<std::uint64_t> open_box;
  // A box header where the box before it ends proves that box's length; nothing proves the
  // last box's. Nor does the walk account for what a media box holds: the file's own tables
  // point into it, and a deleted film's media data is where the photos taken after it go.
  std::uint64_t last_box = start;
  std::optional<std::uint64_t> media_contents;
  // The first movie box's contents, absolute.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> movie;
  for (int box = 0; box < kMaxBoxes; ++box) {
    auto header = peek_bytes<8>(window, pos);
    if (!header) return header.error();
    if (!header.value() || !is_top_level(*header.value())) break;
    const auto& h = *header.value();
    std::uint64_t length = be32(h, 0);
    std::uint64_t header_length = kBoxHeader;
    if (length == 1) {
      header_length = 2 * kBoxHeader;
      auto wide = peek_bytes<8>(window, saturating_add(pos, 8));
      if (!wide) return wide.error();
      if (!wide.value()) return no_hit();
      length = std::uint64_t{be32(*wide.value(), 0)} << 32 | be32(*wide.value(), 4);
    } else if (length == 0) {
      length = size - pos;
      open_box = pos;
    }
    if (length < 8 || length > size - pos) return no_hit();
    const std::uint64_t box_end = pos + length;
    if (box_end - start > cap) return no_hit();
    if (type_is(h, "mdat") || type_is(h, "idat")) {
      media_seen = true;
      if (!media_contents) media_contents = std::min(pos + header_length, box_end) - start;
    }
    if (type_is(h, "moov") || type_is(h, "moof") || type_is(h, "meta")) metadata_seen = true;
    if (type_is(h, "moov") && !movie && !open_box) movie = {std::min(pos + header_length, box_end), box_end};
    last_box = pos;
    pos = box_end;
  }
  if (!media_seen || !metadata_seen) return no_hit();
  const std::uint64_t length = pos - start;
  std::optional<std::uint64_t> proven;
  std::optional<std::uint64_t> open_from = media_contents;
  if (open_box) {
    proven = *open_box - start;
  } else {
    const std::uint64_t last_contents = last_box + kBoxHeader - start;
    open_from = std::min(media_contents.value_or(last_contents), last_contents);
  }
  if (!movie || !open_from) return Carved{length, ext, proven, open_from};
  auto bytes = read_range_vec(window, movie->first, movie->second - movie->first);
  if (!bytes) return bytes.error();
  if (!bytes.value()) return Carved{length, ext, proven, open_from};
  std::vector<std::uint64_t> own = movie_samples(*bytes.value(), start, length);
  if (own.size() > kMaxOwnStarts) return Carved{length, ext, proven};
  std::erase_if(own, [&](std::uint64_t at) { return at < *open_from; });
  return Carved{length, ext, proven, open_from, std::move(own)};
}

CarveHit carve_bmff(WindowReader& window, const CarveAt& at) {
  return bmff_walk(window, at.start, at.cap);
}

}  // namespace tsn
