// The checks of found files that carve the file again, through a window whose source is the
// file alone.
#include <algorithm>
#include <array>

#include "engine/internal/documents.h"
#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {
namespace {

// Signatures are told within a sector's first bytes.
constexpr std::size_t kSniffedBytes = 64;

struct Sniffed {
  std::array<std::uint8_t, kSniffedBytes> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const { return std::span(bytes).first(size); }
};

// The file's first bytes, as many as it has up to kSniffedBytes; nullopt when they cannot be
// read.
std::optional<Sniffed> sniff_bytes(WindowReader& window) {
  Sniffed head;
  head.size =
      static_cast<std::size_t>(std::min<std::uint64_t>(kSniffedBytes, window.source().size()));
  // An empty file shows no kind; there is nothing to read.
  if (head.size == 0) return head;
  auto got = peek_into(window, 0, std::span(head.bytes).first(head.size));
  if (!got || !got.value()) return std::nullopt;
  return head;
}

// Whether the carver of this class would take a file of the window's size whole at all: it
// never takes one longer than its row's cap, so finding no file in such a file proves nothing
// broken.
bool within_cap(SniffClass cls, const WindowReader& window) {
  const Format* format = format_of(cls);
  return format == nullptr || window.source().size() <= format->cap;
}

}  // namespace

// The carver proves where a document ends; a found file that holds all of that is as whole as
// carving can tell, and the caller decides what else to ask of it.
std::uint8_t check_by_carving(WindowReader& window, DocKind first, DocKind second) {
  const std::optional<Sniffed> head = sniff_bytes(window);
  if (!head) return kVerdictDamaged;
  const DocKind kind = sniff_document(head->view());
  if (kind == DocKind::None || (kind != first && kind != second)) return kVerdictDamaged;
  auto hit = carve_document(window, 0, kind);
  if (!hit) return kVerdictDamaged;
  if (!hit.value().found()) {
    return within_cap(document_class(kind), window) ? kVerdictDamaged : kVerdictNone;
  }
  return hit.value().length <= window.source().size() ? kVerdictNone : kVerdictDamaged;
}

std::uint8_t check_by_carving(std::span<const std::uint8_t> bytes, DocKind first, DocKind second) {
  // Read in place rather than copied a window at a time.
  MemoryWindow memory(bytes);
  return check_by_carving(memory.window(), first, second);
}

std::optional<Condition> check_by_media_carving(WindowReader& window, MediaKind first,
                                                MediaKind second) {
  const std::optional<Sniffed> head = sniff_bytes(window);
  if (!head) return Condition::Damaged;
  const MediaKind kind = sniff_media(head->view());
  if (kind == MediaKind::None || (kind != first && kind != second)) return std::nullopt;
  auto hit = carve_media_file(window, 0, kind, true);
  if (!hit) return Condition::Damaged;
  if (!hit.value().found() && within_cap(media_class(kind), window)) return Condition::Damaged;
  return std::nullopt;
}

}  // namespace tsn
