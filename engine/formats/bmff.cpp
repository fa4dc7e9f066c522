#include "engine/formats/bmff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "engine/internal/pass_memory.h"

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

bool is_type(ByteView type, const char* name) {
  return std::memcmp(type.data(), name, 4) == 0;
}

// One box's header: its type, its header's length and its whole length.
struct BoxHeader {
  ByteView type;
  std::uint64_t header = kBoxHeader;
  std::uint64_t length = 0;
  // The size field was 0: the box runs to the end of what holds it.
  bool to_end = false;

  bool is(const char* name) const { return is_type(type, name); }
};

// The header at the front of `bytes` (up to 16 of them), for a box in a container with `room`
// bytes left from its start; nullopt when fewer than 8 bytes are left. A 64-bit size the bytes
// do not hold gives a length of 0, which no box has.
std::optional<BoxHeader> box_header(ByteView bytes, std::uint64_t room) {
  if (bytes.size() < kBoxHeader) return std::nullopt;
  BoxHeader box{bytes.subspan(4, 4), kBoxHeader, be32(bytes, 0)};
  if (box.length == 1) {
    box.header = 2 * kBoxHeader;
    box.length = bytes.size() < 2 * kBoxHeader ? 0 : be64(bytes, 8);
  } else if (box.length == 0) {
    box.length = room;
    box.to_end = true;
  }
  return box;
}

bool is_top_level(const BoxHeader& box) {
  return std::any_of(std::begin(kTopLevelBoxes), std::end(kTopLevelBoxes),
                     [&](const char* type) { return box.is(type); });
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
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t room = bytes.size() - pos;
    const auto box = box_header(bytes.subspan(pos, std::min<std::size_t>(16, room)), room);
    if (!box || box->length < box->header || box->length > room) return;
    f(box->type, bytes.subspan(pos + box->header, box->length - box->header));
    pos += box->length;
  }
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

// Where one track's samples start and how long each is, from its sample table's chunk
// offsets, samples per chunk and sample sizes, as offsets from the file's start. Bounded by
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

  void parts(std::uint64_t length, OwnParts& out) const {
    std::size_t run = 0;
    std::size_t sample = 0;
    for (std::size_t chunk = 0; chunk < chunks_.count; ++chunk) {
      while (run + 1 < runs_.count && be32(runs_.entries, (run + 1) * 12) <= chunk + 1) ++run;
      const std::uint32_t per_chunk = runs_.count == 0 ? 0 : be32(runs_.entries, run * 12 + 4);
      std::uint64_t at =
          wide_ ? be64(chunks_.entries, chunk * 8) : be32(chunks_.entries, chunk * 4);
      // Samples of one size are sound, whose chunks start where their first sample does.
      if (fixed_size_ != 0) {
        if (per_chunk != 0 && at < length) out.add(at, std::uint64_t{fixed_size_} * per_chunk);
        continue;
      }
      for (std::uint32_t k = 0; k < per_chunk && sample < sizes_.count; ++k, ++sample) {
        const std::uint32_t size = be32(sizes_.entries, sample * 4);
        if (at < length) out.add(at, size);
        at = saturating_add(at, size);
      }
    }
  }

 private:
  Table chunks_;
  bool wide_ = false;
  Table runs_;
  Table sizes_;
  std::uint32_t fixed_size_ = 0;
};

// The samples of every track of a movie box's contents: a film's frames, which are its own
// however much a motion-JPEG frame looks like a photo.
void movie_samples(ByteView movie, std::uint64_t length, OwnParts& out) {
  for_each_box(movie, [&](ByteView type, ByteView track) {
    if (!is_type(type, "trak")) return;
    for_each_box(track, [&](ByteView type, ByteView media) {
      if (!is_type(type, "mdia")) return;
      for_each_box(media, [&](ByteView type, ByteView info) {
        if (!is_type(type, "minf")) return;
        for_each_box(info, [&](ByteView type, ByteView table) {
          if (!is_type(type, "stbl")) return;
          TrackSamples samples;
          for_each_box(table,
                       [&](ByteView type, ByteView contents) { samples.take(type, contents); });
          samples.parts(length, out);
        });
      });
    });
  });
}

// The box header at pos, its 64-bit size too when it has one; nullopt when fewer than 8
// bytes are left. Boxes lie their lengths apart, so their headers are read where they are
// without moving the window.
Result<std::optional<BoxHeader>> peek_box(WindowReader& window, std::uint64_t pos,
                                          std::array<std::uint8_t, 16>& bytes) {
  const std::uint64_t room = window.source().size() - pos;
  auto head = peek_near<8>(window, pos);
  if (!head) return head.error();
  if (!head.value()) return std::optional<BoxHeader>{};
  std::copy(head.value()->begin(), head.value()->end(), bytes.begin());
  std::size_t n = kBoxHeader;
  if (be32(bytes, 0) == 1) {
    auto wide = peek_near<8>(window, pos + kBoxHeader);
    if (!wide) return wide.error();
    if (wide.value()) {
      std::copy(wide.value()->begin(), wide.value()->end(), bytes.begin() + kBoxHeader);
      n = 2 * kBoxHeader;
    }
  }
  return box_header(std::span(bytes).first(n), room);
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
CarveHit bmff_walk(WindowReader& window, std::uint64_t start, std::uint64_t cap,
                   const PassMemory* memory) {
  auto head = peek_bytes<12>(window, start);
  if (!head) return head.error();
  if (!head.value() || !is_type(std::span(*head.value()).subspan(4, 4), "ftyp")) return no_hit();
  const std::string_view ext = ext_for_brand(std::span(*head.value()).subspan(8, 4));

  std::uint64_t pos = start;
  bool media_seen = false;
  bool metadata_seen = false;
  std::optional<std::uint64_t> open_box;
  // A box header where the box before it ends proves that box's length; nothing proves the
  // last box's. Nor does the walk account for what a media box holds: the file's own tables
  // point into it, and a deleted film's media data is where the photos taken after it go.
  std::uint64_t last_box = start;
  std::optional<std::uint64_t> media_contents;
  // The first movie box, and where its contents start, absolute.
  std::optional<Stretch> movie;
  std::uint64_t movie_contents = 0;
  std::array<std::uint8_t, 16> bytes{};
  for (int count = 0; count < kMaxBoxes; ++count) {
    auto header = peek_box(window, pos, bytes);
    if (!header) return header.error();
    if (!header.value() || !is_top_level(*header.value())) break;
    const BoxHeader& box = *header.value();
    if (box.length < kBoxHeader || box.length > window.source().size() - pos) return no_hit();
    if (box.to_end) open_box = pos;
    const std::uint64_t box_end = pos + box.length;
    if (box_end - start > cap) return no_hit();
    if (box.is("mdat") || box.is("idat")) {
      media_seen = true;
      if (!media_contents) media_contents = std::min(pos + box.header, box_end) - start;
    }
    if (box.is("moov") || box.is("moof") || box.is("meta")) metadata_seen = true;
    if (box.is("moov") && !movie && !open_box) {
      movie = Stretch{pos, box_end};
      movie_contents = std::min(pos + box.header, box_end);
    }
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
  // A header inside an earlier film whose boxes lead to that film's movie box is a piece of
  // it: its frames are the earlier film's, and its movie box need not be read again.
  if (memory != nullptr && memory->claimed.holds(movie->from)) return no_hit();
  std::vector<Stretch> structure = {{movie->from - start, movie->to - start}};
  // A movie box too large to hold names no parts: the film stays open all the same, and its
  // frames may come back as files of their own.
  auto contents = read_range_vec(window, movie_contents, movie->to - movie_contents);
  if (!contents) return contents.error();
  OwnParts own(start, *open_from);
  if (contents.value()) movie_samples(*contents.value(), length, own);
  return Carved{length, ext, proven, open_from, own.take(), std::move(structure)};
}

CarveHit carve_bmff(WindowReader& window, const CarveAt& at) {
  return bmff_walk(window, at.start, at.cap, at.memory);
}

}  // namespace tsn
