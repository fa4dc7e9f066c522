// The checksums the test writers stamp on what they build, computed apart from the carvers'
// own so a test does not agree with a carver by sharing its mistake.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>

#include "engine/source.h"

namespace tsn::carve_test {

// CRC-32 of the bytes from `from` on.
inline std::uint32_t crc_of(const Bytes& b, std::size_t from = 0) {
  return static_cast<std::uint32_t>(crc32_z(0L, b.data() + from, b.size() - from));
}

// FLAC's frame header checksum: polynomial 07, from 0, most significant bit first.
inline std::uint8_t flac_crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : crc << 1;
  }
  return crc;
}

// FLAC's whole-frame checksum: polynomial 8005, from 0, most significant bit first.
inline std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x8005)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

}  // namespace tsn::carve_test
