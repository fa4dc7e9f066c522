#include "engine/formats/psd.h"

#include <algorithm>

namespace tsn {
namespace {

// The run-length table can list millions of rows; it is read this much at a time.
constexpr std::uint64_t kTablePiece = 64 * 1024;

// The large-document variant widens the sides and two length fields.
struct Layout {
  std::uint32_t max_side;
  unsigned layers_field;
  unsigned table_entry;
};
constexpr Layout kPsd = {30000, 4, 2};
constexpr Layout kPsb = {300000, 8, 4};

// The big-endian length of `width` bytes at pos, added to pos together with its field. False
// when the source ends first.
Result<bool> skip_length(WindowReader& window, std::uint64_t& pos, unsigned width) {
  std::array<std::uint8_t, 8> field{};
  auto got = peek_into(window, pos, std::span(field).first(width));
  if (!got || !got.value()) return got;
  const std::uint64_t length = width == 8 ? be64(field, 0) : be32(field, 0);
  pos = saturating_add(saturating_add(pos, width), length);
  return true;
}

// Past the colour-mode data, the image resources and the layer information, to the merged
// image's compression field. False when a section is wrong or runs past the limit.
Result<bool> skip_sections(WindowReader& window, std::uint64_t& pos, std::uint64_t limit,
                           const Layout& layout) {
  auto colours = skip_length(window, pos, 4);
  if (!colours || !colours.value()) return colours;
  if (pos > limit) return false;
  auto resources = peek_bytes<8>(window, pos);
  if (!resources) return resources.error();
  if (!resources.value()) return false;
  const auto& r = *resources.value();
  const std::uint32_t length = be32(r, 0);
  if (length != 0 && !bytes_at(r, 4, "8BIM", 4) && !bytes_at(r, 4, "MeSa", 4)) return false;
  pos = saturating_add(pos + 4, length);
  if (pos > limit) return false;
  auto layers = skip_length(window, pos, layout.layers_field);
  if (!layers) return layers;
  return layers.value() && pos <= limit;
}

// The run-length table's entries, each a row's packed bytes, summed onto pos after the table.
// Reading stops as soon as the data would pass the limit.
Result<bool> skip_packed_rows(WindowReader& window, std::uint64_t& pos, std::uint64_t limit,
                              std::uint64_t rows, std::uint64_t row_bytes, unsigned entry) {
  const std::uint64_t table = saturating_mul(rows, entry);
  std::uint64_t end = saturating_add(pos, table);
  if (end > limit) return false;
  const std::uint64_t most = 2 * row_bytes + 2;
  for (std::uint64_t done = 0; done < table;) {
    const std::uint64_t take = std::min(kTablePiece, table - done);
    auto piece = read_range_vec(window, pos + done, take);
    if (!piece) return piece.error();
    if (!piece.value()) return false;
    const Bytes& p = *piece.value();
    for (std::size_t i = 0; i < p.size(); i += entry) {
      const std::uint64_t packed = entry == 4 ? be32(p, i) : be16(p, i);
      if (packed > most) return false;
      end = saturating_add(end, packed);
    }
    if (end > limit) return false;
    done += take;
  }
  pos = end;
  return true;
}

}  // namespace

bool sniff_psd(ByteView b) {
  if (!bytes_at(b, 0, "8BPS", 4) || b.size() < 26) return false;
  const std::uint16_t version = be16(b, 4);
  if (version != 1 && version != 2) return false;
  for (std::size_t i = 6; i < 12; ++i) {
    if (b[i] != 0) return false;
  }
  const std::uint16_t channels = be16(b, 12);
  const std::uint16_t depth = be16(b, 22);
  return channels >= 1 && channels <= 56 &&
         (depth == 1 || depth == 8 || depth == 16 || depth == 32) && be16(b, 24) <= 9 &&
         be32(b, 14) != 0 && be32(b, 18) != 0;
}

// Section by section to the end of the merged image data, which is the end of the file. The
// reserved bytes, depth and colour mode were tested by the signature.
CarveHit carve_psd(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  auto head = peek_bytes<26>(window, at.start);
  if (!head) return head.error();
  if (!head.value()) return no_hit();
  const auto& h = *head.value();
  const bool large = be16(h, 4) == 2;
  const Layout& layout = large ? kPsb : kPsd;
  const std::uint64_t channels = be16(h, 12);
  const std::uint64_t height = be32(h, 14);
  const std::uint64_t width = be32(h, 18);
  const std::uint64_t depth = be16(h, 22);
  if (channels < 1 || channels > 56 || height == 0 || width == 0 || height > layout.max_side ||
      width > layout.max_side) {
    return no_hit();
  }
  std::uint64_t pos = at.start + 26;
  auto sections = skip_sections(window, pos, limit, layout);
  if (!sections) return sections.error();
  if (!sections.value()) return no_hit();
  auto compression = peek_bytes<2>(window, pos);
  if (!compression) return compression.error();
  if (!compression.value()) return no_hit();
  pos += 2;
  const std::uint64_t rows = height * channels;
  const std::uint64_t row_bytes = (width * depth + 7) / 8;
  switch (be16(*compression.value(), 0)) {
    case 0:
      pos = saturating_add(pos, saturating_mul(row_bytes, rows));
      break;
    case 1: {
      auto packed = skip_packed_rows(window, pos, limit, rows, row_bytes, layout.table_entry);
      if (!packed) return packed.error();
      if (!packed.value()) return no_hit();
      break;
    }
    default:
      return no_hit();
  }
  if (pos > limit) return no_hit();
  return carved(pos - at.start, large ? "psb" : "psd");
}

}  // namespace tsn
