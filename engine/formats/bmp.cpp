#include "engine/formats/bmp.h"

#include <cstdlib>

namespace tsn {
namespace {

// Wider or taller than any bitmap a program writes; the product of the two stays small.
constexpr std::int64_t kMaxSide = 131072;

struct Bitmap {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bits = 0;
  std::uint32_t compression = 0;
};

bool bit_count_ok(std::uint32_t bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Whether the header's picture fits the file it claims to be. Run-length, JPEG and PNG pixel
// data have no size the header predicts, so only uncompressed and bit-field pixels are measured.
bool fits(const Bitmap& bmp, std::uint64_t file_size, std::uint64_t data_offset) {
  if (bmp.width <= 0 || bmp.width > kMaxSide || bmp.height == 0 ||
      std::llabs(bmp.height) > kMaxSide || !bit_count_ok(bmp.bits) || bmp.compression > 6) {
    return false;
  }
  if (bmp.compression != 0 && bmp.compression != 3 && bmp.compression != 6) return true;
  const std::uint64_t stride = (static_cast<std::uint64_t>(bmp.width) * bmp.bits + 31) / 32 * 4;
  return data_offset + stride * static_cast<std::uint64_t>(std::llabs(bmp.height)) <= file_size;
}

}  // namespace

bool sniff_bmp(ByteView b) {
  if (!bytes_at(b, 0, "BM", 2) || b.size() < 30) return false;
  const std::uint32_t header = le32(b, 14);
  if (header != 12 && header != 40 && header != 52 && header != 56 && header != 64 &&
      header != 108 && header != 124) {
    return false;
  }
  if (le32(b, 6) != 0) return false;
  const std::uint32_t data_offset = le32(b, 10);
  if (data_offset >= le32(b, 2) || data_offset < header + 14) return false;
  const std::size_t at_planes = header == 12 ? 22 : 26;
  const std::uint16_t planes = le16(b, at_planes);
  const std::uint16_t bits = le16(b, at_planes + 2);
  return planes == 1 && bit_count_ok(bits);
}

// A bitmap states its own length, which is taken only when the picture it describes fits.
CarveHit carve_bmp(WindowReader& window, const CarveAt& at) {
  auto head = peek_bytes<30>(window, at.start);
  if (!head) return head.error();
  if (!head.value()) return no_hit();
  const auto& h = *head.value();
  const std::uint64_t file_size = le32(h, 2);
  const std::uint64_t data_offset = le32(h, 10);
  const std::uint64_t header = le32(h, 14);
  Bitmap bmp;
  if (header == 12) {
    bmp = {le16(h, 18), le16(h, 20), le16(h, 24), 0};
  } else {
    auto info = peek_bytes<34>(window, saturating_add(at.start, 14));
    if (!info) return info.error();
    if (!info.value()) return no_hit();
    // The same fields at their file offsets, 14 bytes further into the file than here.
    const auto& i = *info.value();
    bmp = {static_cast<std::int32_t>(le32(i, 4)), static_cast<std::int32_t>(le32(i, 8)),
           le16(i, 14), le32(i, 16)};
  }
  if (file_size > at.cap || header + 14 > data_offset || data_offset >= file_size ||
      !fits(bmp, file_size, data_offset)) {
    return no_hit();
  }
  return carved(file_size, "bmp");
}

}  // namespace tsn
