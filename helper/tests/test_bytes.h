// Test disks whose every byte tells where it sits, so a piece read from the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/source.h"

namespace tsn::test {

inline Bytes pattern(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

}  // namespace tsn::test
