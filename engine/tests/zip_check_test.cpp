// The member-by-member check of a whole ZIP file in memory, and the inflate
// proof it uses.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/internal/documents.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/zip_fixtures.h"

namespace tsn {
namespace {

using zip_test::crc_of;
using zip_test::deflate_raw;
using zip_test::deflated;
using zip_test::Layout;
using zip_test::Member;
using zip_test::stored;
using zip_test::write_zip;

Bytes repeated_text(std::size_t n) {
  const std::string line = "the quick brown fox jumps over the lazy dog\n";
  Bytes b;
  while (b.size() < n) zip_test::put_text(b, line);
  b.resize(n);
  return b;
}

// The first central directory entry's field at `at`, overwritten little-endian.
Bytes with_central_field(Bytes file, std::size_t at, std::uint32_t value, int width) {
  // Finds the first central directory entry by its signature, so `at` counts from that signature's
  // first byte. Every writer member comes before the directory, so the first match is the first
  // entry unless member bytes happen to hold those four bytes.
  const Bytes signature = carve_test::hex("50 4B 01 02");
  const auto entry = std::search(file.begin(), file.end(), signature.begin(), signature.end());
  Bytes field;
  zip_test::put_le(field, value, width);
  // Offsets here follow write_zip's entry layout. 20 reaches the compressed size. 46 + name length
  // + 2 reaches the data size of the first extra field. For "a.txt" that is 53, where the 24
  // written is replaced by 16.
  std::copy(field.begin(), field.end(), entry + static_cast<std::ptrdiff_t>(at));
  return file;
}

// Each helper takes the member by value and returns the changed copy, so one base member such as
// `a` or `b` can feed several cases unchanged.
Member with_flags(Member m, std::uint16_t flags) {
  m.flags = flags;
  return m;
}
Member with_method(Member m, std::uint16_t method, Bytes data) {
  m.method = method;
  m.data = std::move(data);
  return m;
}
// An empty optional (written `{}` or std::nullopt in the table) leaves the true value in the
// headers, because write_zip falls back with value_or.
Member claiming(Member m, std::optional<std::uint32_t> crc, std::optional<std::uint64_t> size) {
  m.crc = crc;
  m.size = size;
  return m;
}
Member zip64(Member m) {
  m.zip64 = true;
  return m;
}

TEST(ZipCheck, Table) {
  const Bytes xml = repeated_text(5000);
  const Member a = stored("a.txt", "alpha");
  const Member b = deflated("b.xml", xml);
  // The comment length is the end record's last field before the one-byte comment "c". So size - 3
  // is its low byte, and setting it to 2 claims one byte more than the file holds.
  Bytes comment_past_end = write_zip({a}, Layout().with_comment("c"));
  comment_past_end[comment_past_end.size() - 3] = 2;
  // The first member is written at offset 0, so changing byte 0 breaks its local header signature
  // while the directory still points there.
  Bytes no_local_header = write_zip({a, b});
  no_local_header[0] = 'Q';
  // A ZIP64 entry's field holding its two sizes but not the offset the entry
  // defers to it.
  const Bytes short_zip64_field = with_central_field(write_zip({zip64(a)}), 46 + 5 + 2, 16, 2);
  struct Case {
    const char* name;
    Bytes file;
    std::uint8_t want;
  };
  // The expected verdicts give None for an empty archive, an encrypted member, method 12, and two
  // members claiming 3 GiB each. They give Damaged once a checked member fails, even beside an
  // encrypted one.
  const Case cases[] = {
      {"stored and deflate members", write_zip({a, b}), kVerdictIntact},
      {"descriptors after the data", write_zip({[&] {
         // A streamed member's local header holds zeros for CRC and sizes, so only the 16-byte
         // signed descriptor after its data carries them.
         Member m = b;
         m.descriptor = zip_test::Descriptor::SignedCrc32Sizes;
         m.streamed = true;
         return m;
       }()}),
       kVerdictIntact},
      {"end record with a comment", write_zip({a, b}, Layout().with_comment("made by a test")),
       kVerdictIntact},
      {"ZIP64 end records", write_zip({a, b}, Layout().with_zip64_end()), kVerdictIntact},
      {"ZIP64 member fields", write_zip({zip64(a), zip64(b)}), kVerdictIntact},
      {"fewer than 22 bytes", Bytes(21, 0), kVerdictDamaged},
      {"no end record", carve_test::noise(4000, 3), kVerdictDamaged},
      {"end record whose comment runs past the end", comment_past_end, kVerdictDamaged},
      {"empty archive", write_zip({}), kVerdictNone},
      {"encrypted member beside a good stored one", write_zip({with_flags(b, 1), a}), kVerdictNone},
      {"member of a method not checked",
       write_zip({a, with_method(stored("c.bz2"), 12, carve_test::noise(300, 4))}), kVerdictNone},
      {"encrypted member beside a stored one with a wrong CRC",
       write_zip({with_flags(b, 1), claiming(a, crc_of(a.content) ^ 1, std::nullopt)}),
       kVerdictDamaged},
      {"stored member with a wrong CRC", write_zip({claiming(a, crc_of(a.content) ^ 1, {}), b}),
       kVerdictDamaged},
      {"deflate member with a wrong CRC", write_zip({a, claiming(b, crc_of(xml) + 1, {})}),
       kVerdictDamaged},
      {"stored member whose sizes differ", write_zip({claiming(a, {}, 6)}), kVerdictDamaged},
      {"deflate member recorded one byte short", write_zip({claiming(b, {}, xml.size() - 1)}),
       kVerdictDamaged},
      {"more than 4 GiB to decompress",
       write_zip({claiming(b, {}, 3ull << 30), claiming(deflated("c.xml", xml), {}, 3ull << 30)}),
       kVerdictNone},
      {"directory offset past the end", write_zip({a}, Layout().with_directory_offset(0x7FFFFFFF)),
       kVerdictDamaged},
      {"more entries than the directory holds", write_zip({a, b}, Layout().with_entries(3)),
       kVerdictDamaged},
      {"no local header at the recorded offset", no_local_header, kVerdictDamaged},
      {"compressed size past the end of the file",
       with_central_field(write_zip({a}), 20, 100000, 4), kVerdictDamaged},
      {"ZIP64 field too short for what it must hold", short_zip64_field, kVerdictDamaged},
  };
  for (const Case& c : cases) {
    // Both sides are widened to int so a mismatch prints as a number; a uint8_t would print as a
    // character.
    EXPECT_EQ(int{check_zip(c.file)}, int{c.want}) << c.name;
  }
}

TEST(InflateCheck, Table) {
  // Incompressible data takes several 32 KiB inputs; text several 64 KiB
  // outputs.
  const Bytes noise = carve_test::noise(300000, 6);
  const Bytes text = repeated_text(400000);
  const Bytes packed_noise = deflate_raw(noise);
  const Bytes packed_text = deflate_raw(text);
  // These guards keep the inputs large enough to span the several inputs and outputs the comment
  // above names.
  ASSERT_GT(packed_noise.size(), 3u * 32768);
  ASSERT_GT(text.size(), 3u * 65536);
  Bytes trailing = packed_text;
  zip_test::put_text(trailing, "after the stream");
  // In the first deflate byte, bit 0 is the final flag and bits 1–2 the block type. So 0x07 gives
  // a final block of type 3.
  Bytes corrupt = packed_text;
  corrupt[0] = 0x07;  // a final block of the reserved type
  // Drops only the stream's last byte, so the stream ends before its end-of-block code.
  const Bytes cut(packed_noise.begin(), packed_noise.end() - 1);
  const Bytes half(packed_text.begin(), packed_text.begin() + packed_text.size() / 2);
  // `size` and `crc` are what a header records, checked against what the stream decodes to.
  struct Case {
    const char* name;
    Bytes compressed;
    std::uint64_t size;
    std::uint32_t crc;
    bool want;
  };
  // deflate_raw({}) still writes an empty final block, so "empty stream" passes with size 0 and
  // CRC 0, while "no bytes at all" has no block and fails. A recorded size off by one either way
  // fails even with the right CRC.
  const Case cases[] = {
      {"noise", packed_noise, noise.size(), crc_of(noise), true},
      {"text", packed_text, text.size(), crc_of(text), true},
      {"empty stream", deflate_raw({}), 0, 0, true},
      {"bytes after the stream", trailing, text.size(), crc_of(text), true},
      {"decodes to one byte more than recorded", packed_text, text.size() - 1, crc_of(text), false},
      {"decodes to one byte less than recorded", packed_text, text.size() + 1, crc_of(text), false},
      {"wrong CRC", packed_noise, noise.size(), crc_of(noise) ^ 0x80000000u, false},
      {"cut by one byte", cut, noise.size(), crc_of(noise), false},
      {"cut in half", half, text.size(), crc_of(text), false},
      {"reserved block type", corrupt, text.size(), crc_of(text), false},
      {"no bytes at all", {}, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inflate_check(c.compressed, c.size, c.crc), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tsn
