// The 7z signature-header check, through the document carver and over bytes in memory, and
// 7z's variable-length numbers.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/internal/documents.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using carve_test::append;
using carve_test::crc_of;
using carve_test::hex;
using carve_test::put_le;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// The 32-byte start header, its own CRC made to fit unless told otherwise.
struct StartHeader {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t next_crc = 0;
  std::uint8_t major = 0;
  std::uint32_t crc_flip = 0;

  Bytes bytes() const {
    Bytes h = hex("37 7A BC AF 27 1C");
    h.resize(32);
    h[6] = major;
    h[7] = 4;
    put_le(h, 12, offset, 8);
    put_le(h, 20, size, 8);
    put_le(h, 28, next_crc, 4);
    put_le(h, 8, crc_of(h, 12) ^ crc_flip, 4);
    return h;
  }
};

// An archive of packed bytes and a next header, and how to spoil it.
struct Archive {
  Bytes packed = carve_test::noise(3000, 70);
  Bytes next = hex("01 04 06 00 01 09 80 00 07 0B 01 00 01 23 03 01 01 05 5D 00 00 10 00 0C 80");
  std::function<void(StartHeader&)> change = [](StartHeader&) {};

  Bytes bytes() const {
    StartHeader h{packed.size(), next.size(), crc_of(next)};
    change(h);
    Bytes b = h.bytes();
    append(b, packed);
    append(b, next);
    return b;
  }
  std::uint64_t length() const { return 32 + packed.size() + next.size(); }
};

Archive with_next(Bytes next) {
  Archive a;
  a.next = std::move(next);
  return a;
}

Archive changed(std::function<void(StartHeader&)> change) {
  Archive a;
  a.change = std::move(change);
  return a;
}

struct Case {
  const char* name;
  Bytes file;
  // Noise after the archive in the source.
  bool trailing = false;
  std::optional<std::uint64_t> length;
  // The length when the next header is left unread, when it is only the next header that is
  // at fault.
  std::optional<std::uint64_t> unread = std::nullopt;
};

std::vector<Case> cases() {
  const Archive sound;
  Archive encoded = with_next(hex("17 06 80 B2 0A 01 09 80 E0 07 0B 01 00"));
  Archive wrong_first = with_next(hex("02 06 80 B2 0A 01 09 80 E0 07 0B 01 00"));
  Archive empty_packed;
  empty_packed.packed.clear();
  Bytes short_one = sound.bytes();
  short_one.pop_back();
  return {
      {"sound", sound.bytes(), false, sound.length()},
      {"sound, bytes after it", sound.bytes(), true, sound.length()},
      {"encoded header", encoded.bytes(), true, encoded.length()},
      {"nothing packed", empty_packed.bytes(), true, empty_packed.length()},
      {"next header of another kind", wrong_first.bytes(), true, std::nullopt,
       wrong_first.length()},
      {"next header one byte beyond the source", short_one, false, std::nullopt},
      {"major version 1", changed([](StartHeader& h) { h.major = 1; }).bytes(), true, std::nullopt},
      {"start header CRC", changed([](StartHeader& h) { h.crc_flip = 1; }).bytes(), true,
       std::nullopt},
      {"next header CRC", changed([](StartHeader& h) { h.next_crc ^= 1; }).bytes(), true,
       std::nullopt, sound.length()},
      {"next header size 0", changed([](StartHeader& h) { h.size = 0; }).bytes(), true,
       std::nullopt},
      {"next header offset off by one", changed([](StartHeader& h) { ++h.offset; }).bytes(), true,
       std::nullopt, sound.length() + 1},
      {"offset and size overflow",
       changed([](StartHeader& h) { h.offset = UINT64_MAX - 5; }).bytes(), true, std::nullopt},
      {"the start header's 32 bytes overflow",
       changed([](StartHeader& h) { h.offset = UINT64_MAX - 20 - h.size; }).bytes(), true,
       std::nullopt},
      {"start header cut short", hex("37 7A BC AF 27 1C 00 04 11 22"), false, std::nullopt},
  };
}

TEST(SevenZipCarve, Table) {
  std::vector<carve_test::DocCase> planted;
  for (const Case& c : cases()) {
    planted.push_back({c.name, c.file, c.length ? Carved{*c.length, "7z"} : Carved{}, c.trailing});
  }
  carve_test::run_doc_cases(DocKind::SevenZip, planted);
}

// The carver's window and a file in memory answer alike; in memory the structure check may
// leave the next header unread, and then only its place is proven.
TEST(SevenZipCheck, WindowAndMemory) {
  for (const Case& c : cases()) {
    Bytes file = c.file;
    if (c.trailing) append(file, carve_test::noise(700, 73));
    VecSource source(file);
    WindowReader window(source, 1000);
    MemoryWindow memory(file);
    for (bool read_next : {true, false}) {
      auto through_window = check_7z(window, 0, read_next);
      auto in_memory = check_7z(memory.window(), 0, read_next);
      ASSERT_TRUE(through_window.ok()) << c.name;
      ASSERT_TRUE(in_memory.ok()) << c.name;
      EXPECT_EQ(through_window.value(), in_memory.value()) << c.name;
      const std::optional<std::uint64_t> want = read_next || c.length ? c.length : c.unread;
      if (want) {
        ASSERT_TRUE(in_memory.value().has_value()) << c.name;
        EXPECT_EQ(*in_memory.value(), *want) << c.name;
      } else {
        EXPECT_FALSE(in_memory.value().has_value()) << c.name;
      }
    }
  }
}

// A next header of up to 16 MiB is read and proven; a larger one is left unread, so a read
// error there comes up only for the smaller.
TEST(SevenZipCheck, NextHeadersAboveSixteenMebibytesAreNotRead) {
  struct Size {
    std::uint64_t next;
    bool read;
  };
  for (const Size& s :
       {Size{16 * kMiB, true}, Size{16 * kMiB + 1, false}, Size{20 * kMiB, false}}) {
    const Bytes head = StartHeader{0, s.next, 0x12345678}.bytes();
    carve_test::ScriptedSource source(head, 32 + s.next);
    source.fail_range(32, 32 + s.next);
    WindowReader window(source, 32);
    auto got = carve_document(window, 0, DocKind::SevenZip);
    if (s.read) {
      EXPECT_FALSE(got.ok()) << s.next;
    } else {
      ASSERT_TRUE(got.ok()) << s.next;
      EXPECT_EQ(got.value(), (Carved{32 + s.next, "7z"})) << s.next;
    }
  }
}

// An archive may be 64 GiB long, no longer, though the source holds more.
TEST(SevenZipCheck, TheLimitIsSixtyFourGibibytes) {
  const Bytes next = hex("01 00");
  for (std::uint64_t over : {0u, 1u}) {
    const std::uint64_t offset = 64 * kGiB - 32 - next.size() + over;
    carve_test::PatchSource source(64 * kGiB + 4096);
    source.place(0, StartHeader{offset, next.size(), crc_of(next)}.bytes());
    source.place(32 + offset, next);
    WindowReader window(source);
    auto got = carve_document(window, 0, DocKind::SevenZip);
    ASSERT_TRUE(got.ok());
    if (over == 0) {
      EXPECT_EQ(got.value(), (Carved{64 * kGiB, "7z"}));
    } else {
      EXPECT_FALSE(got.value().found());
    }
  }
}

TEST(SevenZipCarve, ReadErrorsPassUp) {
  const Archive sound;
  const carve_test::DocReadError cases[] = {
      {"start header", DocKind::SevenZip, sound.bytes(), 10},
      {"next header", DocKind::SevenZip, sound.bytes(), sound.length() - 5},
  };
  carve_test::run_read_error_cases(cases, 64);
}

TEST(SevenZipNumber, Table) {
  struct Case {
    Bytes bytes;
    std::size_t from;
    std::optional<std::uint64_t> value;
    std::size_t to;
  };
  const Case cases[] = {
      {hex("7F"), 0, 127, 1},
      {hex("00"), 0, 0, 1},
      {hex("80 80"), 0, 128, 2},
      {hex("BF FF"), 0, 0x3FFF, 2},
      {hex("C0 34 12"), 0, 0x1234, 3},
      {hex("DF FF FF"), 0, 0x1FFFFF, 3},
      {hex("E1 02 03 04"), 0, 0x01040302, 4},
      {hex("FE 01 02 03 04 05 06 07"), 0, 0x07060504030201, 8},
      {hex("FF 01 02 03 04 05 06 07 88"), 0, 0x8807060504030201, 9},
      {hex("FF FF FF FF FF FF FF FF FF"), 0, UINT64_MAX, 9},
      // Further into the bytes, with more after the number.
      {hex("AA BB 81 02 CC"), 2, 0x102, 4},
      // The bytes end before the number does, or before it starts.
      {hex("80"), 0, std::nullopt, 0},
      {hex("E1 02 03"), 0, std::nullopt, 0},
      {hex("FF 01 02 03 04 05 06 07"), 0, std::nullopt, 0},
      {hex("7F"), 1, std::nullopt, 1},
      {{}, 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    std::size_t pos = c.from;
    EXPECT_EQ(read_7z_number(c.bytes, pos), c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(pos, c.to) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace tsn
