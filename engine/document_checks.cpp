// The in-memory checks of found documents that carve the file again from its own bytes.
#include <algorithm>

#include "engine/internal/documents.h"

namespace tsn {

// The carver proves where a document ends; a found file that holds all of that is as whole as
// carving can tell, and the caller decides what else to ask of it.
std::uint8_t check_by_carving(std::span<const std::uint8_t> bytes, DocKind first, DocKind second) {
  const DocKind kind = sniff_document(bytes.first(std::min<std::size_t>(64, bytes.size())));
  if (kind == DocKind::None || (kind != first && kind != second)) return kVerdictDamaged;
  // Read in place: the found file can be hundreds of megabytes, already held by the caller.
  SliceSource source(bytes);
  WindowReader window(source, WindowReader::kCapacity);
  auto hit = carve_document(window, 0, kind);
  if (!hit || !hit.value().found()) return kVerdictDamaged;
  return hit.value().length <= bytes.size() ? kVerdictNone : kVerdictDamaged;
}

}  // namespace tsn
