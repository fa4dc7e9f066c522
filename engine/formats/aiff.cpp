#include "engine/formats/aiff.h"

#include <optional>

namespace tsn {

// The header-sized form rules that RIFF shares (riff.cpp).
std::optional<std::uint64_t> sized_form_length(ByteView header, bool big_endian,
                                               std::uint64_t room);

bool sniff_aiff(ByteView b) {
  return bytes_at(b, 0, "FORM", 4) && (bytes_at(b, 8, "AIFF", 4) || bytes_at(b, 8, "AIFC", 4)) &&
         be32(b, 4) > 11;
}

// Compressed or not, the form is the same container and the files go by one name.
CarveHit carve_aiff(WindowReader& window, const CarveAt& at) {
  auto header = peek_bytes<20>(window, at.start);
  if (!header) return header.error();
  if (!header.value()) return no_hit();
  auto length = sized_form_length(*header.value(), true, window.source().size() - at.start);
  if (!length || *length > at.cap) return no_hit();
  return carved(*length, "aif");
}

}  // namespace tsn
