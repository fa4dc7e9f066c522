#include "engine/formats/bmff.h"

#include <algorithm>
#include <cstring>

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
    last_box = pos;
    pos = box_end;
  }
  if (!media_seen || !metadata_seen) return no_hit();
  if (open_box) return Carved{pos - start, ext, *open_box - start, media_contents};
  const std::uint64_t last_contents = last_box + kBoxHeader - start;
  return Carved{pos - start, ext, std::nullopt,
                std::min(media_contents.value_or(last_contents), last_contents)};
}

CarveHit carve_bmff(WindowReader& window, const CarveAt& at) {
  return bmff_walk(window, at.start, at.cap);
}

}  // namespace tsn
