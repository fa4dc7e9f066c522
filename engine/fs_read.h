// Little-endian field access and bounded reads for the file-system parsers.
#pragma once

#include <cstdint>
#include <span>

#include "engine/io_error.h"
#include "engine/source.h"

namespace tsn::fs {

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) |
         (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// True when [offset, offset + len) lies inside the source.
inline bool inside_source(const Source& source, std::uint64_t offset, std::uint64_t len) {
  std::uint64_t end;
  return !__builtin_add_overflow(offset, len, &end) && end <= source.size();
}

// Table lengths come from boot-sector fields a damaged card can fill with anything, so the
// range is checked against the source before a single byte is allocated for it.
inline Result<Bytes> read_inside(const Source& source, std::uint64_t offset, std::uint64_t len) {
  if (!inside_source(source, offset, len)) return IoError::end_of_data();
  return source.read_vec(offset, len);
}

}  // namespace tsn::fs
