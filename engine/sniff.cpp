#include <bit>

#include "engine/internal/carve.h"
#include "engine/internal/formats.h"

namespace tsn {
namespace {

// The first of the given rows whose signature the bytes match, in table order. The first byte
// rules out all but a few rows, so a sector costs a lookup and a test or two.
const Format* first_match(ByteView bytes, std::uint64_t rows) {
  if (bytes.empty()) return nullptr;
  const std::span<const Format> table = formats();
  for (rows &= rows_starting_with(bytes[0]); rows != 0; rows &= rows - 1) {
    const Format& format = table[static_cast<std::size_t>(std::countr_zero(rows))];
    if (bytes.size() >= format.min_bytes && format.sniff(bytes)) return &format;
  }
  return nullptr;
}

CarveHit carve_row(WindowReader& window, std::uint64_t start, SniffClass cls, bool verify,
                   PassMemory* memory = nullptr) {
  const Format* format = format_of(cls);
  const std::uint64_t size = window.source().size();
  if (format == nullptr || start >= size) return no_hit();
  auto hit = format->carve(window, CarveAt{start, format->cap, verify, memory});
  if (!hit || !hit.value().found()) return hit;
  // Whatever a walk concluded, a file is at least one byte and lies inside the source.
  const std::uint64_t length = hit.value().length;
  if (length == 0 || length > size - start) return no_hit();
  return hit;
}

}  // namespace

SniffClass sniff_header(std::span<const std::uint8_t> bytes) {
  if (!sniff_may_match(bytes)) return {};
  const Format* format = first_match(bytes, ~std::uint64_t{0});
  return format != nullptr ? format->cls : SniffClass{};
}

DocKind sniff_document(std::span<const std::uint8_t> bytes) {
  const Format* format = first_match(bytes, document_rows());
  return format != nullptr ? format->cls.doc() : DocKind::None;
}

MediaKind sniff_media(std::span<const std::uint8_t> bytes) {
  const Format* format = first_match(bytes, media_rows());
  return format != nullptr ? format->cls.media() : MediaKind::None;
}

bool starts_another_file(std::span<const std::uint8_t> bytes) {
  return sniff_may_match(bytes) && first_match(bytes, distinct_rows()) != nullptr;
}

bool is_distinct(SniffClass cls) {
  const std::optional<std::size_t> row = row_of(cls);
  return row && (distinct_rows() >> *row & 1) != 0;
}

CarveHit carve_candidate(WindowReader& window, std::uint64_t start, SniffClass cls,
                         PassMemory* memory) {
  // The deep pass guesses at sector boundaries, so the walks keep their full proof of a stream.
  return carve_row(window, start, cls, false, memory);
}

CarveHit carve_document(WindowReader& window, std::uint64_t start, DocKind kind) {
  return carve_row(window, start, {SniffClass::Document, static_cast<std::uint8_t>(kind)}, false);
}

CarveHit carve_media_file(WindowReader& window, std::uint64_t start, MediaKind kind, bool verify) {
  return carve_row(window, start, {SniffClass::Media, static_cast<std::uint8_t>(kind)}, verify);
}

}  // namespace tsn
