// A small ZIP writer for the archive tests: local headers, the four data descriptor forms,
// streamed members, ZIP64 fields and end records, and what may stand before the central
// directory. Deflate members are compressed by zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/source.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/checksums.h"

namespace tsn::zip_test {

// Little-endian; a width past 8 bytes pads with zeros, for runs of fields left at 0.
inline void put_le(Bytes& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
}
inline void put_text(Bytes& b, std::string_view text) {
  carve_test::append(b, text.data(), text.size());
}

using carve_test::crc_of;

// Raw deflate (no zlib header); level 0 writes stored blocks, so a test can place chosen bytes
// inside a member's compressed data.
inline Bytes deflate_raw(const Bytes& data, int level = Z_BEST_COMPRESSION) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// After a member's data, when its flag 0x0008 is set.
enum class Descriptor {
  None,
  Crc32Sizes,        // 12 bytes: CRC, 32-bit sizes
  Crc64Sizes,        // 20 bytes: CRC, 64-bit sizes
  SignedCrc32Sizes,  // 16 bytes: signature, CRC, 32-bit sizes
  SignedCrc64Sizes,  // 24 bytes: signature, CRC, 64-bit sizes
};

struct Member {
  std::string name;
  Bytes content;
  std::uint16_t method = 0;
  Descriptor descriptor = Descriptor::None;
  // The local header leaves sizes and CRC at 0: only the descriptor knows them.
  bool streamed = false;
  // Sizes (and, in the directory, the offset) in ZIP64 extra fields.
  bool zip64 = false;
  std::uint16_t flags = 0;
  // What the headers claim, when not the truth.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> size;
  // The member's data as written, when not made from content by its method.
  std::optional<Bytes> data;
};

struct Layout {
  // Bytes between the last member and the central directory, such as a signing block.
  Bytes before_directory;
  bool digital_signature = false;
  bool zip64_end = false;
  std::string comment;
  // What the end record claims, when not the truth.
  std::optional<std::uint32_t> directory_offset;
  std::optional<std::uint16_t> entries;

  Layout& with_before_directory(Bytes b) {
    before_directory = std::move(b);
    return *this;
  }
  Layout& with_digital_signature() {
    digital_signature = true;
    return *this;
  }
  Layout& with_zip64_end() {
    zip64_end = true;
    return *this;
  }
  Layout& with_comment(std::string c) {
    comment = std::move(c);
    return *this;
  }
  Layout& with_directory_offset(std::uint32_t offset) {
    directory_offset = offset;
    return *this;
  }
  Layout& with_entries(std::uint16_t n) {
    entries = n;
    return *this;
  }
};

// A signing block of an Android package: its size (not counting the first size field), a
// payload, the size again and the magic.
inline Bytes signing_block(std::size_t payload, std::uint64_t second_size_delta = 0,
                           std::string_view magic = "APK Sig Block 42") {
  const std::uint64_t size = payload + 8 + magic.size();
  Bytes b;
  put_le(b, size, 8);
  b.resize(b.size() + payload, 0x5A);
  put_le(b, size + second_size_delta, 8);
  put_text(b, magic);
  return b;
}

inline Bytes member_data(const Member& m) {
  if (m.data) return *m.data;
  return m.method == 8 ? deflate_raw(m.content) : m.content;
}

inline Bytes write_zip(const std::vector<Member>& members, const Layout& layout = {}) {
  constexpr std::uint32_t kFull = 0xFFFFFFFF;
  Bytes out;
  Bytes directory;
  for (const Member& m : members) {
    const Bytes data = member_data(m);
    const std::uint32_t crc = m.crc.value_or(crc_of(m.content));
    const std::uint64_t size = m.size.value_or(m.content.size());
    const std::uint64_t offset = out.size();
    const std::uint16_t flags =
        m.flags | (m.descriptor != Descriptor::None || m.streamed ? 0x0008 : 0);

    Bytes local_extra;
    if (m.zip64) {
      put_le(local_extra, 1, 2);
      put_le(local_extra, 16, 2);
      put_le(local_extra, m.streamed ? 0 : size, 8);
      put_le(local_extra, m.streamed ? 0 : data.size(), 8);
    }
    put_le(out, 0x04034B50, 4);
    put_le(out, 20, 2);
    put_le(out, flags, 2);
    put_le(out, m.method, 2);
    put_le(out, 0, 4);  // time and date
    put_le(out, m.streamed ? 0 : crc, 4);
    put_le(out, m.streamed ? 0 : (m.zip64 ? kFull : data.size()), 4);
    put_le(out, m.streamed ? 0 : (m.zip64 ? kFull : size), 4);
    put_le(out, m.name.size(), 2);
    put_le(out, local_extra.size(), 2);
    put_text(out, m.name);
    carve_test::append(out, local_extra);
    carve_test::append(out, data);
    const bool wide =
        m.descriptor == Descriptor::Crc64Sizes || m.descriptor == Descriptor::SignedCrc64Sizes;
    if (m.descriptor == Descriptor::SignedCrc32Sizes ||
        m.descriptor == Descriptor::SignedCrc64Sizes) {
      put_le(out, 0x08074B50, 4);
    }
    if (m.descriptor != Descriptor::None) {
      put_le(out, crc, 4);
      put_le(out, data.size(), wide ? 8 : 4);
      put_le(out, size, wide ? 8 : 4);
    }

    Bytes central_extra;
    if (m.zip64) {
      put_le(central_extra, 1, 2);
      put_le(central_extra, 24, 2);
      put_le(central_extra, size, 8);
      put_le(central_extra, data.size(), 8);
      put_le(central_extra, offset, 8);
    }
    put_le(directory, 0x02014B50, 4);
    put_le(directory, 20, 2);
    put_le(directory, 20, 2);
    put_le(directory, flags, 2);
    put_le(directory, m.method, 2);
    put_le(directory, 0, 4);
    put_le(directory, crc, 4);
    put_le(directory, m.zip64 ? kFull : data.size(), 4);
    put_le(directory, m.zip64 ? kFull : size, 4);
    put_le(directory, m.name.size(), 2);
    put_le(directory, central_extra.size(), 2);
    put_le(directory, 0, 2);  // comment
    put_le(directory, 0, 8);  // disk, attributes
    put_le(directory, m.zip64 ? kFull : offset, 4);
    put_text(directory, m.name);
    carve_test::append(directory, central_extra);
  }
  carve_test::append(out, layout.before_directory);
  const std::uint64_t directory_offset = out.size();
  carve_test::append(out, directory);
  if (layout.digital_signature) {
    put_le(out, 0x05054B50, 4);
    put_le(out, 5, 2);
    put_text(out, "sig..");
  }
  const std::uint64_t directory_size = out.size() - directory_offset;
  if (layout.zip64_end) {
    const std::uint64_t record = out.size();
    put_le(out, 0x06064B50, 4);
    put_le(out, 44, 8);
    put_le(out, 45, 2);
    put_le(out, 45, 2);
    put_le(out, 0, 8);  // disks
    put_le(out, members.size(), 8);
    put_le(out, members.size(), 8);
    put_le(out, directory_size, 8);
    put_le(out, directory_offset, 8);
    put_le(out, 0x07064B50, 4);
    put_le(out, 0, 4);
    put_le(out, record, 8);
    put_le(out, 1, 4);
  }
  put_le(out, 0x06054B50, 4);
  put_le(out, 0, 4);  // disks
  const std::uint16_t entries = layout.entries.value_or(
      layout.zip64_end ? 0xFFFF : static_cast<std::uint16_t>(members.size()));
  put_le(out, entries, 2);
  put_le(out, entries, 2);
  put_le(out, layout.zip64_end ? 0xFFFFFFFF : directory_size, 4);
  put_le(out, layout.directory_offset.value_or(layout.zip64_end ? 0xFFFFFFFF : directory_offset),
         4);
  put_le(out, layout.comment.size(), 2);
  put_text(out, layout.comment);
  return out;
}

inline Member stored(std::string name, std::string_view content = "") {
  Member m;
  m.name = std::move(name);
  put_text(m.content, content);
  return m;
}

inline Member deflated(std::string name, Bytes content) {
  Member m;
  m.name = std::move(name);
  m.content = std::move(content);
  m.method = 8;
  return m;
}

}  // namespace tsn::zip_test
