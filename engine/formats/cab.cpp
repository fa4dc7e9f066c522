#include "engine/formats/cab.h"

#include <algorithm>

namespace tsn {
namespace {

constexpr std::uint16_t kPrevCabinet = 0x0001;
constexpr std::uint16_t kNextCabinet = 0x0002;
constexpr std::uint16_t kReservePresent = 0x0004;
constexpr std::uint64_t kMaxBlockData = 38'912;
constexpr std::uint64_t kMaxBlockUncompressed = 32'768;
// The names of a neighbouring cabinet and its disk are short; longer is not a cabinet.
constexpr std::uint64_t kMaxName = 256;

// Where a cabinet's tables lie and how large their records are, offsets from its start.
struct CabLayout {
  std::uint64_t size = 0;
  std::uint16_t folders = 0;
  std::uint64_t folder_at = 36;
  std::uint64_t folder_entry = 8;
  std::uint64_t block_header = 8;
};

// Steps over one NUL-terminated name at `at`, which must end within kMaxName bytes and
// inside the cabinet.
Result<bool> skip_name(WindowReader& window, std::uint64_t start, const CabLayout& cab,
                       std::uint64_t& at) {
  std::array<std::uint8_t, kMaxName> buf{};
  const std::uint64_t n = at < cab.size ? std::min(kMaxName, cab.size - at) : 0;
  auto got = peek_into(window, start + at, std::span(buf).first(n));
  if (!got || !got.value()) return got;
  const auto nul = std::find(buf.begin(), buf.begin() + n, 0);
  if (nul == buf.begin() + n) return false;
  at += static_cast<std::uint64_t>(nul - buf.begin()) + 1;
  return true;
}

// The reserve sizes and the neighbours' names that stand between the header and the folders.
Result<bool> find_folders(WindowReader& window, std::uint64_t start, std::uint16_t flags,
                          CabLayout& cab) {
  if ((flags & kReservePresent) != 0) {
    auto reserve = peek_bytes<4>(window, start + 36);
    if (!reserve) return reserve.error();
    if (!reserve.value()) return false;
    const auto& r = *reserve.value();
    cab.folder_at = 40 + std::uint64_t{le16(r, 0)};
    cab.folder_entry += r[2];
    cab.block_header += r[3];
  }
  const int names = ((flags & kPrevCabinet) != 0 ? 2 : 0) + ((flags & kNextCabinet) != 0 ? 2 : 0);
  for (int i = 0; i < names; ++i) {
    auto skipped = skip_name(window, start, cab, cab.folder_at);
    if (!skipped || !skipped.value()) return skipped;
  }
  return true;
}

// Every folder's run of data blocks, which together must fill the cabinet to its stated end.
// Folders may name the same blocks, so the headers read over all folders are bounded by how
// many the cabinet can hold; a cabinet that asks for more is not one.
Result<bool> blocks_fill_cabinet(WindowReader& window, std::uint64_t start, const CabLayout& cab) {
  const std::uint64_t max_blocks = cab.size / cab.block_header;
  std::uint64_t blocks_read = 0;
  std::uint64_t furthest = 0;
  for (std::uint64_t f = 0; f < cab.folders; ++f) {
    auto entry = peek_bytes<8>(window, start + cab.folder_at + f * cab.folder_entry);
    if (!entry) return entry.error();
    if (!entry.value()) return false;
    const auto& e = *entry.value();
    std::uint64_t at = le32(e, 0);
    const std::uint16_t blocks = le16(e, 4);
    // Compression types 0 to 3: none, MSZIP, Quantum, LZX.
    if (at >= cab.size || (le16(e, 6) & 0x000C) != 0) return false;
    for (std::uint16_t b = 0; b < blocks; ++b) {
      if (++blocks_read > max_blocks) return false;
      auto header = peek_bytes<8>(window, start + at);
      if (!header) return header.error();
      if (!header.value()) return false;
      const std::uint64_t data = le16(*header.value(), 4);
      if (data > kMaxBlockData || le16(*header.value(), 6) > kMaxBlockUncompressed) return false;
      at += cab.block_header + data;
      if (at > cab.size) return false;
      furthest = std::max(furthest, at);
    }
  }
  return furthest == cab.size;
}

}  // namespace

bool sniff_cab(ByteView b) {
  if (!bytes_at(b, 0, "MSCF\0\0\0\0", 8) || b.size() < 26) return false;
  return b[24] == 3 && b[25] == 1;
}

// A cabinet states its size in its header; the walk proves it by the data blocks its folders
// name, reading block headers only.
CarveHit carve_cab(WindowReader& window, const CarveAt& at) {
  auto header = peek_bytes<36>(window, at.start);
  if (!header) return header.error();
  if (!header.value()) return no_hit();
  const auto& h = *header.value();
  CabLayout cab;
  cab.size = le32(h, 8);
  cab.folders = le16(h, 26);
  const std::uint32_t files_at = le32(h, 16);
  const bool version_ok = h[24] == 3 && h[25] == 1;
  if (!version_ok || files_at >= cab.size || cab.size < 44 || cab.folders == 0 ||
      le16(h, 28) == 0) {
    return no_hit();
  }
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  if (saturating_add(at.start, cab.size) > limit) return no_hit();
  auto folders = find_folders(window, at.start, le16(h, 30), cab);
  if (!folders) return folders.error();
  if (!folders.value()) return no_hit();
  auto filled = blocks_fill_cabinet(window, at.start, cab);
  if (!filled) return filled.error();
  if (!filled.value()) return no_hit();
  return carved(cab.size, "cab");
}

}  // namespace tsn
