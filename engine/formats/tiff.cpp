#include "engine/internal/formats.h"

namespace tsn {
namespace {

// Directory offsets at or beyond the cap cannot belong to a file the walk would carve.
bool directory_ok(std::uint32_t offset) {
  return offset >= 8 && offset < kTiffCap;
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

CarveHit carve_tiff(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
