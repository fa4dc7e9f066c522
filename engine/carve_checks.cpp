// The in-memory checks of found files that carve the file again from its own bytes.
#include <algorithm>

#include "engine/internal/documents.h"
#include "engine/internal/media.h"

namespace tsn {
namespace {

// Signatures are told within a sector's first bytes.
constexpr std::size_t kSniffedBytes = 64;

std::span<const std::uint8_t> sniffed(std::span<const std::uint8_t> bytes) {
  return bytes.first(std::min(kSniffedBytes, bytes.size()));
}

}  // namespace

// The carver proves where a document ends; a found file that holds all of that is as whole as
// carving can tell, and the caller decides what else to ask of it.
std::uint8_t check_by_carving(std::span<const std::uint8_t> bytes, DocKind first, DocKind second) {
  const DocKind kind = sniff_document(sniffed(bytes));
  if (kind == DocKind::None || (kind != first && kind != second)) return kVerdictDamaged;
  // Read in place: the found file can be hundreds of megabytes, already held by the caller.
  MemoryWindow memory(bytes);
  auto hit = carve_document(memory.window(), 0, kind);
  if (!hit || !hit.value().found()) return kVerdictDamaged;
  return hit.value().length <= bytes.size() ? kVerdictNone : kVerdictDamaged;
}

std::optional<Condition> check_by_media_carving(std::span<const std::uint8_t> bytes,
                                                MediaKind first, MediaKind second) {
  const MediaKind kind = sniff_media(sniffed(bytes));
  if (kind == MediaKind::None || (kind != first && kind != second)) return std::nullopt;
  MemoryWindow memory(bytes);
  auto hit = carve_media_file(memory.window(), 0, kind, true);
  if (!hit || !hit.value().found()) return Condition::Damaged;
  return std::nullopt;
}

}  // namespace tsn
