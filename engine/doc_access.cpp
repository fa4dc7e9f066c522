/*
 * Wraps two kinds of bytes, a WindowReader and an in-memory span, as a ByteAccess: an untyped
 * pointer paired with size and read-range functions that cast it back, so document code reads
 * either one the same way.
 */
#include <cstring>

#include "engine/internal/documents.h"

namespace tsn {
namespace {

MaybeBytes window_read_range(void* window, std::uint64_t offset, std::uint64_t len) {
  return read_range(*static_cast<WindowReader*>(window), offset, len);
}

std::span<const std::uint8_t>& as_slice(void* bytes) {
  return *static_cast<std::span<const std::uint8_t>*>(bytes);
}

}  // namespace

std::uint64_t window_size(void* window) {
  return static_cast<WindowReader*>(window)->source().size();
}

ByteAccess window_access(WindowReader& window) {
  return {&window, window_size, window_read_range};
}

std::uint64_t mem_size(void* bytes) {
  return as_slice(bytes).size();
}

MaybeBytes mem_read_range(void* bytes, std::uint64_t offset, std::uint64_t len) {
  const std::span<const std::uint8_t> slice = as_slice(bytes);
  std::uint64_t end;
  // A range that overflows or runs past the slice gives empty rather than an error; offset 10 and
  // len 8 over 16 bytes gives empty.
  if (__builtin_add_overflow(offset, len, &end) || end > slice.size()) {
    return std::optional<Bytes>{};
  }
  Bytes out(len);
  if (len > 0) std::memcpy(out.data(), slice.data() + offset, len);
  return std::optional<Bytes>{std::move(out)};
}

// Holds the span's address, not a copy, so the span must outlive the access.
ByteAccess memory_access(std::span<const std::uint8_t>& bytes) {
  return {&bytes, mem_size, mem_read_range};
}

}  // namespace tsn
