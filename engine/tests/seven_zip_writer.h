// A small writer of 7z archives whose next header is plain, so that their pack streams can be
// proven by the CRCs the header lists: the archiver itself never writes those CRCs.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn::seven_zip_test {

enum class Digests : std::uint8_t { All, Missing, SomeUndefined };

struct SevenZipShape {
  std::vector<Bytes> packs;
  Digests digests = Digests::All;
  // The header opens as an encoded one would; everything after its first byte stays plain.
  bool encoded = false;
  // The PackInfo's closing byte, which a cut header loses.
  bool end_marker = true;
  // What the header claims for the last stream's size, when not the truth.
  std::optional<std::uint64_t> last_size;
};

inline std::uint32_t crc_of(const Bytes& b) {
  return static_cast<std::uint32_t>(crc32_z(0L, b.data(), b.size()));
}

inline void append_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One of 7z's numbers: as many leading one bits in the first byte as bytes follow it.
inline void append_number(Bytes& b, std::uint64_t v) {
  int n = 0;
  while (n < 8 && v >= std::uint64_t{1} << (7 * (n + 1))) ++n;
  const auto prefix = static_cast<std::uint8_t>(0xFF00u >> n);
  b.push_back(n == 8 ? 0xFF : static_cast<std::uint8_t>(prefix | (v >> (8 * n))));
  append_le(b, v, n);
}

inline Bytes next_header(const SevenZipShape& s) {
  Bytes h = {static_cast<std::uint8_t>(s.encoded ? 0x17 : 0x01), 0x04, 0x06};
  append_number(h, 0);
  append_number(h, s.packs.size());
  h.push_back(0x09);
  for (std::size_t i = 0; i < s.packs.size(); ++i) {
    const bool last = i + 1 == s.packs.size();
    append_number(h, last && s.last_size ? *s.last_size : s.packs[i].size());
  }
  if (s.digests != Digests::Missing) {
    h.push_back(0x0A);
    if (s.digests == Digests::SomeUndefined) {
      h.push_back(0x00);
      h.push_back(0x80);  // only the first stream has one
      append_le(h, crc_of(s.packs.front()), 4);
    } else {
      h.push_back(0x01);
      for (const Bytes& p : s.packs) append_le(h, crc_of(p), 4);
    }
  }
  if (s.end_marker) {
    // The ends of PackInfo, of MainStreamsInfo and of the header.
    for (int i = 0; i < 3; ++i) h.push_back(0x00);
  }
  return h;
}

inline Bytes seven_zip(const SevenZipShape& s) {
  Bytes packed;
  for (const Bytes& p : s.packs) carve_test::append(packed, p);
  const Bytes header = next_header(s);
  Bytes fields;
  append_le(fields, packed.size(), 8);
  append_le(fields, header.size(), 8);
  append_le(fields, crc_of(header), 4);
  Bytes out = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
  append_le(out, crc_of(fields), 4);
  carve_test::append(out, fields);
  carve_test::append(out, packed);
  carve_test::append(out, header);
  return out;
}

}  // namespace tsn::seven_zip_test
