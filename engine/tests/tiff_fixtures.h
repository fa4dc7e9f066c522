// A TIFF written by hand, directory by directory, for the tests of the TIFF walk and of the
// deep pass over TIFFs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn::carve_test {

enum : std::uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kUndefined = 7,
  kIfd = 13,
};

// One directory entry as it is stored: a SHORT that fits is written in the
// value field's first two bytes, as TIFF lays it out in either byte order.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;
};

inline Entry shrt(std::uint16_t tag, std::uint16_t v) {
  return {tag, kShort, 1, v};
}
inline Entry lng(std::uint16_t tag, std::uint32_t v, std::uint32_t count = 1) {
  return {tag, kLong, count, v};
}
inline Entry width() {
  return shrt(256, 40);
}
inline Entry strip(std::uint32_t offset) {
  return lng(273, offset);
}
inline Entry strip_bytes(std::uint32_t count) {
  return lng(279, count);
}

// A TIFF laid out by hand: every directory and value block at the offset the
// case gives it, so each case shows exactly where the file's furthest byte is.
class Tiff {
 public:
  explicit Tiff(bool little = true, std::string_view magic = {}) : little_(little) {
    bytes_ = little ? hex("'II' 2A 00") : hex("'MM' 00 2A");
    if (!magic.empty()) std::copy(magic.begin(), magic.end(), bytes_.begin());
    bytes_.resize(16, 0);
  }

  Tiff& first(std::uint32_t offset) {
    u32(4, offset);
    return *this;
  }
  Tiff& dir(std::uint32_t at, const std::vector<Entry>& entries, std::uint32_t next = 0) {
    u16(at, static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      const std::size_t p = at + 2 + 12 * i;
      u16(p, e.tag);
      u16(p + 2, e.type);
      u32(p + 4, e.count);
      if (e.type == kShort && e.count == 1) {
        u16(p + 8, static_cast<std::uint16_t>(e.value));
        u16(p + 10, 0);
      } else {
        u32(p + 8, e.value);
      }
    }
    u32(at + 2 + 12 * entries.size(), next);
    return *this;
  }
  Tiff& longs(std::uint32_t at, const std::vector<std::uint32_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) u32(at + 4 * i, values[i]);
    return *this;
  }
  Tiff& shorts(std::uint32_t at, const std::vector<std::uint16_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) u16(at + 2 * i, values[i]);
    return *this;
  }
  Tiff& text(std::uint32_t at, std::string_view s) {
    grow(at + s.size());
    std::copy(s.begin(), s.end(), bytes_.begin() + at);
    return *this;
  }
  // Filler up to `size`, as image data would be.
  Tiff& data_to(std::size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, 0xA5);
    return *this;
  }
  Bytes bytes() const { return bytes_; }

 private:
  void grow(std::size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, 0xA5);
  }
  void u16(std::size_t at, std::uint16_t v) {
    grow(at + 2);
    put_le(bytes_, at, little_ ? v : static_cast<std::uint16_t>((v >> 8) | (v << 8)), 2);
  }
  void u32(std::size_t at, std::uint32_t v) {
    grow(at + 4);
    if (little_) {
      put_le(bytes_, at, v, 4);
    } else {
      put_be32(bytes_, at, v);
    }
  }

  bool little_;
  Bytes bytes_;
};

}  // namespace tsn::carve_test
