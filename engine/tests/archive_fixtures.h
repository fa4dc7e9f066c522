// Small writers of the archives and databases the document carver walks, for its tests.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/tests/carve_cases.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/checksums.h"

namespace tsn::carve_test {

inline void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void append_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

inline Bytes le(std::uint64_t v, int n) {
  Bytes b;
  append_le(b, v, n);
  return b;
}

// ---- RAR 4 ----

inline const Bytes kRar4Marker = hex("'Rar!' 1A 07 00");

// One block: the 7-byte base header, the rest of the header, then its data. The header CRC is
// the low half of the CRC-32 of everything after the CRC field itself.
inline Bytes block4(std::uint8_t type, std::uint16_t flags, const Bytes& rest, std::size_t data = 0,
                    int crc_error = 0) {
  Bytes b = {0, 0, type};
  append_le(b, flags, 2);
  append_le(b, 7 + rest.size(), 2);
  append(b, rest);
  const std::uint32_t crc = (crc_of(b, 2) + crc_error) & 0xFFFF;
  b[0] = static_cast<std::uint8_t>(crc);
  b[1] = static_cast<std::uint8_t>(crc >> 8);
  b.resize(b.size() + data, 0x5A);
  return b;
}

inline Bytes main4(std::uint16_t flags = 0) {
  return block4(0x73, flags, Bytes(6, 0));
}

// A stored file of `packed` bytes; with `high` the header carries the large-file fields.
inline Bytes file4(std::uint32_t packed, std::optional<std::uint32_t> high = std::nullopt) {
  Bytes rest = le(packed, 4);
  append(rest, le(packed, 4));                      // unpacked size
  append(rest, hex("03 00 00 00 00 00 00 00 00"));  // host, file CRC, time
  append(rest, hex("14 30"));                       // version, method: stored
  append(rest, le(5, 2));                           // name length
  append(rest, le(0x20, 4));                        // attributes
  std::uint16_t flags = 0x8000;
  if (high) {
    append(rest, le(*high, 4));
    append(rest, le(0, 4));
    flags |= 0x0100;
  }
  append(rest, hex("'a.txt'"));
  return block4(0x74, flags, rest, high ? 0 : packed);
}

inline Bytes end4() {
  return block4(0x7B, 0x4000, {});
}

inline Bytes rar4(std::initializer_list<Bytes> blocks) {
  Bytes r = kRar4Marker;
  for (const Bytes& b : blocks) append(r, b);
  return r;
}

// ---- RAR 5 ----

inline const Bytes kRar5Marker = hex("'Rar!' 1A 07 01 00");

inline Bytes vint(std::uint64_t v) {
  Bytes b;
  do {
    const auto low = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    b.push_back(v != 0 ? (low | 0x80) : low);
  } while (v != 0);
  return b;
}

// A header from its fields (type, flags and whatever follows), sized and CRC-protected, then
// `data` bytes of data area.
inline Bytes header5_raw(const Bytes& fields, std::size_t data = 0, int crc_error = 0) {
  Bytes covered = vint(fields.size());
  append(covered, fields);
  Bytes h = le(crc_of(covered) + crc_error, 4);
  append(h, covered);
  h.resize(h.size() + data, 0x6B);
  return h;
}

inline Bytes header5(std::uint64_t type, std::uint64_t flags, const Bytes& more = {},
                     std::size_t data = 0) {
  Bytes fields = vint(type);
  append(fields, vint(flags));
  append(fields, more);
  return header5_raw(fields, data);
}

inline Bytes main5() {
  return header5(1, 0, vint(0));
}

// A file header that records a data area of `data` bytes, without the data.
inline Bytes file5_header(std::uint64_t data) {
  Bytes more = vint(data);
  append(more, hex("00 05 20 00 05 'b.txt'"));
  return header5(2, 0x0002, more);
}

inline Bytes file5(std::size_t data) {
  Bytes f = file5_header(data);
  f.resize(f.size() + data, 0x6B);
  return f;
}

inline Bytes end5() {
  return header5(5, 0, vint(0));
}

inline Bytes rar5(std::initializer_list<Bytes> headers) {
  Bytes r = kRar5Marker;
  for (const Bytes& h : headers) append(r, h);
  return r;
}

// ---- SQLite ----

struct DbShape {
  std::uint16_t page_field = 1024;
  std::uint32_t pages = 4;
  std::uint8_t write_version = 1;
  std::uint8_t read_version = 1;
  std::uint8_t leaf_fraction = 32;
  std::uint32_t change_counter = 7;
  std::uint32_t valid_for = 7;
  std::uint8_t first_page = 0x0D;
  // Bytes of the database written out; the rest of it is left to the source.
  std::size_t written = SIZE_MAX;
};

inline std::uint64_t page_bytes(const DbShape& s) {
  return s.page_field == 1 ? 65536 : s.page_field;
}

// The database header and, up to `written`, its pages (zeros after the header).
inline Bytes database(const DbShape& s) {
  Bytes db(std::min<std::uint64_t>(page_bytes(s) * s.pages, s.written), 0);
  if (db.size() < 101) db.resize(101);
  std::memcpy(db.data(), "SQLite format 3", 16);
  carve_test::put_be32(db, 24, s.change_counter);
  carve_test::put_be32(db, 28, s.pages);
  carve_test::put_be32(db, 92, s.valid_for);
  db[16] = static_cast<std::uint8_t>(s.page_field >> 8);
  db[17] = static_cast<std::uint8_t>(s.page_field);
  db[18] = s.write_version;
  db[19] = s.read_version;
  db[21] = 64;
  db[22] = 32;
  db[23] = s.leaf_fraction;
  db[100] = s.first_page;
  db.resize(std::min<std::size_t>(db.size(), s.written));
  return db;
}

// ---- CAB ----

struct CabShape {
  // Each folder's data blocks, as their cbData; laid out one folder after the other.
  std::vector<std::vector<std::uint16_t>> folders = {{100, 50}};
  std::uint16_t flags = 0;
  std::uint16_t header_reserve = 0;
  std::uint8_t folder_reserve = 0;
  std::uint8_t data_reserve = 0;
  // The neighbours' cabinet and disk names, written for flags 0x0001 and 0x0002.
  std::vector<std::string> names;
  std::uint16_t compression = 1;
  std::uint16_t uncompressed = 32768;
  std::uint8_t minor = 3;
  std::uint16_t files = 1;
  // Added to the true length in the header's cbCabinet.
  std::int64_t size_delta = 0;
};

inline Bytes cabinet(const CabShape& s) {
  Bytes c(36, 0);
  std::memcpy(c.data(), "MSCF", 4);
  c[24] = s.minor;
  c[25] = 1;
  put_le(c, 26, s.folders.size(), 2);
  put_le(c, 28, s.files, 2);
  put_le(c, 30, s.flags, 2);
  if ((s.flags & 0x0004) != 0) {
    Bytes reserve(4 + s.header_reserve, 0xEE);
    put_le(reserve, 0, s.header_reserve, 2);
    reserve[2] = s.folder_reserve;
    reserve[3] = s.data_reserve;
    append(c, reserve);
  }
  for (const std::string& name : s.names) {
    append(c, name.data(), name.size());
    c.push_back(0);
  }
  const std::size_t folders_at = c.size();
  c.resize(c.size() + s.folders.size() * (8 + s.folder_reserve), 0xEE);
  // One file entry, which the walk does not read.
  put_le(c, 16, c.size(), 4);
  append(c, hex("00 10 00 00 00 00 00 00 00 00 21 50 00 00 20 00 'a.txt' 00"));
  for (std::size_t f = 0; f < s.folders.size(); ++f) {
    const std::size_t entry = folders_at + f * (8 + s.folder_reserve);
    put_le(c, entry, c.size(), 4);
    put_le(c, entry + 4, s.folders[f].size(), 2);
    put_le(c, entry + 6, s.compression, 2);
    for (std::uint16_t data : s.folders[f]) {
      const std::size_t block = c.size();
      c.resize(block + 8 + s.data_reserve + data, 0xAB);
      put_le(c, block, 0, 4);
      put_le(c, block + 4, data, 2);
      put_le(c, block + 6, std::min<std::uint32_t>(data, s.uncompressed), 2);
    }
  }
  put_le(c, 8, static_cast<std::uint64_t>(static_cast<std::int64_t>(c.size()) + s.size_delta), 4);
  return c;
}

// A file through carve_document, planted after noise and read through windows that end inside
// its headers as well as one that holds it.
struct DocCase {
  const char* name;
  Bytes file;
  Carved want;
  // Noise after the archive, so a walk that runs on finds no end by luck.
  bool trailing = true;
};

inline void run_doc_cases(DocKind kind, std::span<const DocCase> cases) {
  for (const DocCase& c : cases) {
    expect_carved(kind, false, c.name, planted(c.file, c.trailing), c.want);
  }
}

}  // namespace tsn::carve_test
