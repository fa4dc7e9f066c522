// The compound-file walk: where a compound file ends, what its directory holds and what it is
// named by, through the document carver and over bytes in memory alike.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/internal/documents.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/limited_child.h"

namespace tsn {
namespace {

using carve_test::append;

constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFatMark = 0xFFFFFFFD;
constexpr std::uint32_t kDifatMark = 0xFFFFFFFC;
constexpr std::uint64_t kCap = 16ull << 30;

constexpr std::array<std::uint8_t, 16> kInstaller = {0x84, 0x10, 0x0C, 0, 0, 0, 0, 0,
                                                     0xC0, 0,    0,    0, 0, 0, 0, 0x46};

struct Entry {
  Entry(std::u16string name, std::uint8_t type = 2, std::array<std::uint8_t, 16> clsid = {},
        std::uint64_t size = 0, std::optional<std::uint16_t> name_len = std::nullopt)
      : name(std::move(name)), type(type), clsid(clsid), size(size), name_len(name_len) {}

  std::u16string name;
  std::uint8_t type;
  std::array<std::uint8_t, 16> clsid;
  std::uint64_t size;
  // The length field as written; by default the name and its terminating NUL.
  std::optional<std::uint16_t> name_len;
};

void put_le32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A compound file laid out as DIFAT sectors, FAT sectors, directory sectors and then data
// sectors, each group in one run, so any sector can be made on demand: small files are made
// whole, large ones are read through a source that makes only the sectors it is asked for.
// The header may list the last FAT sector more times than there are FAT sectors.
struct Layout {
  int version = 3;
  std::uint32_t fat_sectors = 1;
  // How many FAT sectors the header lists; the ones past fat_sectors repeat the last.
  std::uint32_t listed = 0;
  std::uint32_t data_sectors = 0;
  std::vector<Entry> entries = {{u"Root Entry", 5}, {u"WordDocument", 2}};

  std::uint32_t sector_size() const { return version == 4 ? 4096 : 512; }
  std::uint32_t per_sector() const { return sector_size() / 4; }
  std::uint32_t fat_listed() const { return std::max(listed, fat_sectors); }
  std::uint32_t difat_sectors() const {
    const std::uint32_t past = fat_listed() > 109 ? fat_listed() - 109 : 0;
    return (past + per_sector() - 2) / (per_sector() - 1);
  }
  std::uint32_t first_fat() const { return difat_sectors(); }
  std::uint32_t first_directory() const { return first_fat() + fat_sectors; }
  std::uint32_t directory_sectors() const {
    return static_cast<std::uint32_t>((entries.size() * 128 + sector_size() - 1) / sector_size());
  }
  std::uint32_t first_data() const { return first_directory() + directory_sectors(); }
  std::uint32_t used() const { return first_data() + data_sectors; }
  std::uint64_t length() const { return (std::uint64_t{used()} + 1) * sector_size(); }

  // The offset of sector n, and of the FAT's value for sector n, in the file.
  std::uint64_t sector_at(std::uint64_t n) const { return (n + 1) * sector_size(); }
  std::uint64_t fat_value_at(std::uint32_t n) const {
    return sector_at(first_fat() + n / per_sector()) + 4 * (n % per_sector());
  }

  // The k-th FAT sector the header lists.
  std::uint32_t listed_fat(std::uint32_t k) const {
    return first_fat() + std::min(k, fat_sectors - 1);
  }

  std::uint32_t fat_value(std::uint32_t n) const {
    if (n < first_fat()) return kDifatMark;
    if (n < first_directory()) return kFatMark;
    if (n < first_data()) return n + 1 == first_data() ? kEnd : n + 1;
    if (n < used()) return n + 1 == used() ? kEnd : n + 1;
    return kFree;
  }

  // Sector -1 is the header.
  void render_sector(std::int64_t n, std::span<std::uint8_t> out) const {
    std::fill(out.begin(), out.end(), 0);
    if (n < 0) return render_header(out);
    const auto s = static_cast<std::uint32_t>(n);
    if (s < first_fat()) return render_difat(s, out);
    if (s < first_directory()) {
      // A repeated last FAT sector must add nothing but free values.
      for (std::uint32_t i = 0; i < per_sector(); ++i) {
        put_le32(out, 4 * i, fat_value((s - first_fat()) * per_sector() + i));
      }
      return;
    }
    if (s < first_data()) return render_directory(s - first_directory(), out);
    std::fill(out.begin(), out.end(), 0x5A);
  }

  void render_header(std::span<std::uint8_t> h) const {
    const std::uint8_t magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(h.data(), magic, 8);
    put_le16(h, 24, 0x3E);
    put_le16(h, 26, static_cast<std::uint16_t>(version));
    put_le16(h, 28, 0xFFFE);
    put_le16(h, 30, version == 4 ? 12 : 9);
    put_le16(h, 32, 6);
    put_le32(h, 44, fat_listed());
    put_le32(h, 48, first_directory());
    put_le32(h, 56, 4096);
    put_le32(h, 60, kEnd);
    put_le32(h, 68, difat_sectors() > 0 ? 0 : kEnd);
    put_le32(h, 72, difat_sectors());
    for (std::uint32_t i = 0; i < 109; ++i) {
      put_le32(h, 76 + 4 * i, i < fat_listed() ? listed_fat(i) : kFree);
    }
  }

  void render_difat(std::uint32_t d, std::span<std::uint8_t> out) const {
    const std::uint32_t slots = per_sector() - 1;
    for (std::uint32_t j = 0; j < slots; ++j) {
      const std::uint64_t k = 109 + std::uint64_t{d} * slots + j;
      put_le32(out, 4 * j, k < fat_listed() ? listed_fat(static_cast<std::uint32_t>(k)) : kFree);
    }
    put_le32(out, 4 * slots, d + 1 < difat_sectors() ? d + 1 : kEnd);
  }

  void render_directory(std::uint32_t r, std::span<std::uint8_t> out) const {
    const std::size_t per = sector_size() / 128;
    for (std::size_t i = 0; i < per && r * per + i < entries.size(); ++i) {
      const Entry& e = entries[r * per + i];
      const std::span<std::uint8_t> slot = out.subspan(i * 128, 128);
      for (std::size_t u = 0; u < e.name.size() && u < 32; ++u) put_le16(slot, 2 * u, e.name[u]);
      put_le16(slot, 64, e.name_len.value_or(static_cast<std::uint16_t>(2 * e.name.size() + 2)));
      slot[66] = e.type;
      std::copy(e.clsid.begin(), e.clsid.end(), slot.begin() + 80);
      put_le32(slot, 116, kEnd);
      put_le32(slot, 120, static_cast<std::uint32_t>(e.size));
      put_le32(slot, 124, static_cast<std::uint32_t>(e.size >> 32));
    }
  }

  Bytes render() const {
    Bytes file(length());
    for (std::int64_t n = -1; n < std::int64_t{used()}; ++n) {
      render_sector(n, std::span(file).subspan(sector_at(n), sector_size()));
    }
    return file;
  }
};

// A source of any size whose first bytes are a laid-out compound file, made sector by sector
// as they are read; zeros past the file.
class LayoutSource final : public Source {
 public:
  LayoutSource(Layout layout, std::uint64_t size) : layout_(std::move(layout)), size_(size) {}

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (offset >= size_ || buf.empty()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(buf.size(), size_ - offset);
    const std::uint64_t ss = layout_.sector_size();
    Bytes sector(ss);
    for (std::size_t done = 0; done < n;) {
      const std::uint64_t at = offset + done;
      const std::uint64_t index = at / ss;
      const std::size_t from = at % ss;
      const std::size_t take = std::min<std::uint64_t>(ss - from, n - done);
      if (index <= layout_.used()) {
        layout_.render_sector(static_cast<std::int64_t>(index) - 1, sector);
        std::memcpy(buf.data() + done, sector.data() + from, take);
      } else {
        std::memset(buf.data() + done, 0, take);
      }
      done += take;
    }
    return n;
  }

 private:
  Layout layout_;
  std::uint64_t size_;
};

Layout with_entries(std::vector<Entry> entries) {
  Layout l;
  l.entries = std::move(entries);
  return l;
}

Entry root(std::array<std::uint8_t, 16> clsid = {}) {
  return {u"Root Entry", 5, clsid};
}

TEST(CfbCarve, WholeFilesEndAfterTheirLastUsedSector) {
  struct Case {
    const char* name;
    Layout layout;
    std::uint64_t length;
  };
  Layout ten;  // header, FAT, directory and 8 data sectors: the last used is sector 9
  ten.data_sectors = 8;
  Layout v4;
  v4.version = 4;
  v4.data_sectors = 3;
  Layout header_only_fat;  // 109 FAT sectors all listed in the header
  header_only_fat.fat_sectors = 109;
  Layout one_difat;  // 127 more in one DIFAT sector
  one_difat.fat_sectors = 109 + 127;
  Layout two_difat;
  two_difat.fat_sectors = 109 + 128;
  Layout v4_difat;
  v4_difat.version = 4;
  v4_difat.fat_sectors = 109 + 1023 + 1;
  const Case cases[] = {
      {"version 3", ten, 11 * 512},
      {"version 4", v4, 6 * 4096},
      {"109 FAT sectors", header_only_fat, (109 + 1 + 1) * 512},
      {"one DIFAT sector", one_difat, (1 + 236 + 1 + 1) * 512},
      {"two DIFAT sectors", two_difat, (2 + 237 + 1 + 1) * 512},
      {"version 4 with DIFAT sectors", v4_difat, (2 + 1133 + 1 + 1) * 4096ull},
  };
  std::vector<carve_test::DocCase> planted;
  for (const Case& c : cases) {
    ASSERT_EQ(c.layout.length(), c.length) << c.name;
    planted.push_back({c.name, c.layout.render(), {c.length, "doc"}});
  }
  carve_test::run_doc_cases(DocKind::Cfb, planted);
}

TEST(CfbCarve, TheDirectoryNamesTheFile) {
  std::array<std::uint8_t, 16> other = kInstaller;
  other[0] = 0x85;
  struct Case {
    std::vector<Entry> entries;
    std::string_view ext;
  };
  const Case cases[] = {
      {{root(), {u"Workbook"}, {u"WordDocument"}}, "doc"},
      {{root(), {u"Workbook"}}, "xls"},
      {{root(), {u"Book"}}, "xls"},
      {{root(), {u"PowerPoint Document"}, {u"Book"}}, "xls"},
      {{root(), {u"PowerPoint Document"}}, "ppt"},
      {{root(), {u"__substg1.0_0037001F"}}, "msg"},
      {{root(), {u"__nameid_version1.0", 1}}, "msg"},
      {{root(), {u"VisioDocument"}, {u"__substg1.0_0037001F"}}, "msg"},
      {{root(), {u"VisioDocument"}}, "vsd"},
      {{root(), {u"Quill", 1}, {u"Contents"}}, "pub"},
      {{root(kInstaller), {u"\u4840\u3F3F"}}, "msi"},
      {{root(kInstaller), {u"Quill", 1}}, "pub"},
      {{root(other), {u"\u4840\u3F3F"}}, "ole"},
      {{root(), {u"wordDocument"}}, "ole"},
      {{root()}, "ole"},
  };
  std::vector<carve_test::DocCase> planted;
  for (const Case& c : cases) {
    const Layout layout = with_entries(c.entries);
    planted.push_back({c.ext.data(), layout.render(), {layout.length(), c.ext}});
  }
  carve_test::run_doc_cases(DocKind::Cfb, planted);
}

// A sound file, and one change to its bytes that leaves no whole compound file.
struct Broken {
  const char* name;
  std::function<void(const Layout&, Bytes&)> change;
};

void poke32(Bytes& file, std::uint64_t at, std::uint32_t v) {
  put_le32(file, at, v);
}

const Layout kWithDifat = [] {
  Layout l;
  l.fat_sectors = 109 + 127 + 3;
  l.data_sectors = 2;
  return l;
}();

const Broken kBroken[] = {
    {"byte order", [](const Layout&, Bytes& f) { put_le16(f, 28, 0xFEFF); }},
    {"mini sector shift", [](const Layout&, Bytes& f) { put_le16(f, 32, 7); }},
    {"version 3 with 4096-byte sectors", [](const Layout&, Bytes& f) { put_le16(f, 30, 12); }},
    {"version 5", [](const Layout&, Bytes& f) { put_le16(f, 26, 5); }},
    {"mini stream cutoff", [](const Layout&, Bytes& f) { poke32(f, 56, 4095); }},
    {"no FAT sector", [](const Layout&, Bytes& f) { poke32(f, 44, 0); }},
    {"more FAT sectors than fit",
     [](const Layout&, Bytes& f) {
       poke32(f, 44, static_cast<std::uint32_t>(f.size() / 512 + 1));
     }},
    {"more DIFAT sectors than fit",
     [](const Layout&, Bytes& f) {
       poke32(f, 72, static_cast<std::uint32_t>(f.size() / 512 + 1));
     }},
    {"fewer DIFAT sectors than the chain",
     [](const Layout& l, Bytes& f) { poke32(f, 72, l.difat_sectors() - 1); }},
    {"DIFAT sector past the file",
     [](const Layout&, Bytes& f) { poke32(f, 68, static_cast<std::uint32_t>(f.size() / 512)); }},
    {"DIFAT sector number is a marker", [](const Layout&, Bytes& f) { poke32(f, 68, kEnd); }},
    {"DIFAT chain ends early",
     [](const Layout& l, Bytes& f) { poke32(f, l.sector_at(0) + 508, kEnd); }},
    {"FAT sector past the file",
     [](const Layout&, Bytes& f) { poke32(f, 76, static_cast<std::uint32_t>(f.size() / 512)); }},
    {"FAT sector listed in a DIFAT sector past the file",
     [](const Layout& l, Bytes& f) {
       poke32(f, l.sector_at(0) + 8, static_cast<std::uint32_t>(f.size() / 512));
     }},
    {"FAT sector marked free",
     [](const Layout& l, Bytes& f) { poke32(f, l.fat_value_at(l.first_fat()), kFree); }},
    {"FAT sector marked as a DIFAT sector",
     [](const Layout& l, Bytes& f) { poke32(f, l.fat_value_at(l.first_fat() + 5), kDifatMark); }},
    {"DIFAT sector marked as a FAT sector",
     [](const Layout& l, Bytes& f) { poke32(f, l.fat_value_at(1), kFatMark); }},
    {"directory chain loops",
     [](const Layout& l, Bytes& f) {
       poke32(f, l.fat_value_at(l.first_directory()), l.first_directory());
     }},
    {"directory chain runs into free sectors",
     [](const Layout& l, Bytes& f) {
       poke32(f, l.fat_value_at(l.first_directory()), l.used() + 3);
     }},
    {"directory sector past the FAT",
     [](const Layout& l, Bytes& f) { poke32(f, 48, (l.fat_sectors + 2) * 128); }},
    {"first entry is a stream",
     [](const Layout& l, Bytes& f) { f[l.sector_at(l.first_directory()) + 66] = 2; }},
    {"first entry is a storage",
     [](const Layout& l, Bytes& f) { f[l.sector_at(l.first_directory()) + 66] = 1; }},
    {"no directory sector", [](const Layout&, Bytes& f) { poke32(f, 48, kEnd); }},
    // The FAT holds values for far more sectors than the source: one past its end in use
    // means the file goes on beyond the bytes there are.
    {"FAT marks a sector past the source in use",
     [](const Layout& l, Bytes& f) { poke32(f, l.fat_value_at(l.used() + 1), kEnd); }},
    {"FAT marks the last of its sectors in use",
     [](const Layout& l, Bytes& f) {
       poke32(f, l.fat_value_at(l.fat_sectors * l.per_sector() - 1), kEnd);
     }},
    {"cut one byte short", [](const Layout&, Bytes& f) { f.pop_back(); }},
    {"header cut short", [](const Layout&, Bytes& f) { f.resize(511); }},
};

TEST(CfbCarve, BrokenFilesAreNoHit) {
  // Nothing follows the files, so a cut-short one cannot borrow the bytes after it.
  std::vector<carve_test::DocCase> planted = {
      {"unbroken", kWithDifat.render(), {kWithDifat.length(), "doc"}, false}};
  for (const Broken& b : kBroken) {
    Bytes file = kWithDifat.render();
    b.change(kWithDifat, file);
    planted.push_back({b.name, std::move(file), {}, false});
  }
  carve_test::run_doc_cases(DocKind::Cfb, planted);
}

// The same walk over a window and over bytes in memory gives the same answer.
TEST(CfbWalk, WindowAndMemoryAgree) {
  std::vector<Bytes> files;
  for (const Broken& b : kBroken) {
    files.push_back(kWithDifat.render());
    b.change(kWithDifat, files.back());
  }
  Layout v4;
  v4.version = 4;
  v4.data_sectors = 2;
  files.push_back(v4.render());
  files.push_back(kWithDifat.render());
  for (const Bytes& file : files) {
    VecSource source(file);
    WindowReader window(source, 1000);
    auto through_window = parse_cfb(window, 0, kCap);
    MemoryWindow memory(file);
    auto in_memory = parse_cfb(memory.window(), 0, kCap);
    ASSERT_TRUE(through_window.ok());
    ASSERT_TRUE(in_memory.ok());
    ASSERT_EQ(through_window.value().has_value(), in_memory.value().has_value());
    if (!in_memory.value()) continue;
    const CfbInfo& a = *through_window.value();
    const CfbInfo& b = *in_memory.value();
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.fat, b.fat);
    EXPECT_EQ(a.entries.size(), b.entries.size());
  }
}

TEST(CfbWalk, InfoOfAWholeFile) {
  std::array<std::uint8_t, 16> clsid{};
  for (std::size_t i = 0; i < clsid.size(); ++i) clsid[i] = static_cast<std::uint8_t>(i + 1);
  for (int version : {3, 4}) {
    Layout l;
    l.version = version;
    l.data_sectors = 1;
    l.entries = {root(clsid), {u"Big", 2, {}, 0x1'2345'6789}, {u"Dir", 1}};
    // Three free sectors' room after the file.
    const Bytes file = carve_test::padded(l.render(), l.length() + 3 * l.sector_size());
    MemoryWindow memory(file);
    auto got = parse_cfb(memory.window(), 0, kCap);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got.value().has_value()) << version;
    const CfbInfo& info = *got.value();
    EXPECT_EQ(info.length, l.length());
    EXPECT_EQ(info.sector_size, l.sector_size());
    EXPECT_EQ(info.mini_cutoff, 4096u);
    EXPECT_EQ(info.root_clsid, clsid);
    // The FAT's values for the sectors that fit in the bytes, and none for sectors past them.
    ASSERT_EQ(info.fat.size(), l.used() + 1 + 3);
    EXPECT_EQ(info.fat[0], kFatMark);
    EXPECT_EQ(info.fat[l.used() - 1], kEnd);
    EXPECT_EQ(info.fat[l.used()], kFree);
    // Every 128-byte slot of the directory's sectors is an entry, the unused ones too.
    ASSERT_EQ(info.entries.size(), l.sector_size() / 128);
    EXPECT_EQ(info.entries[0].name, "Root Entry");
    EXPECT_EQ(info.entries[0].object_type, 5);
    EXPECT_EQ(info.entries[1].name, "Big");
    EXPECT_EQ(info.entries[1].start_sector, kEnd);
    // Version 3 sizes are 32 bits: the high half is left to version 4.
    EXPECT_EQ(info.entries[1].size, version == 4 ? 0x1'2345'6789u : 0x2345'6789u);
    EXPECT_EQ(info.entries[2].object_type, 1);
    EXPECT_EQ(info.entries[3].name, "");
    EXPECT_EQ(info.entries[3].object_type, 0);
  }
}

TEST(CfbWalk, EntryNames) {
  struct Case {
    const char* why;
    Entry entry;
    std::string name;
  };
  const std::u16string long_name(40, u'x');
  const Case cases[] = {
      {"a pair of surrogates", {u"a\U0001F600"}, "a\U0001F600"},
      {"an unpaired high surrogate", {std::u16string(u"a") + char16_t(0xD83D) + u"b"}, "a\uFFFDb"},
      {"an unpaired low surrogate", {std::u16string(1, char16_t(0xDE00))}, "\uFFFD"},
      {"a length past 64 bytes", {long_name, 2, {}, 0, 80}, std::string(32, 'x')},
      {"an odd length", {u"abcd", 2, {}, 0, 7}, "abc"},
      {"no terminating NUL counted", {u"abcd", 2, {}, 0, 8}, "abcd"},
      {"trailing NULs", {std::u16string(u"ab\0\0", 4), 2, {}, 0, 10}, "ab"},
      {"a NUL inside", {std::u16string(u"a\0b", 3)}, std::string("a\0b", 3)},
      {"a length of zero", {u"abc", 2, {}, 0, 0}, ""},
      {"non-Latin", {u"\u00E9t\u00E9 \u4E2D"}, "\u00E9t\u00E9 \u4E2D"},
  };
  for (const Case& c : cases) {
    const Layout l = with_entries({root(), c.entry});
    const Bytes file = l.render();
    MemoryWindow memory(file);
    auto got = parse_cfb(memory.window(), 0, kCap);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got.value().has_value()) << c.why;
    EXPECT_EQ(got.value()->entries[1].name, c.name) << c.why;
  }
}

TEST(CfbWalk, StartsAnywhereAndKeepsToItsCap) {
  Layout l;
  l.data_sectors = 8;
  Bytes image = carve_test::noise(1000, 7);
  append(image, l.render());
  MemoryWindow memory(image);
  struct Case {
    std::uint64_t cap;
    bool whole;
  };
  for (const Case& c : {Case{5632, true}, Case{5631, false}, Case{512, false}, Case{0, false}}) {
    auto got = parse_cfb(memory.window(), 1000, c.cap);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().has_value(), c.whole) << c.cap;
    if (c.whole) {
      EXPECT_EQ(got.value()->length, 5632u);
    }
  }
  // A start past the end of the bytes leaves no room at all.
  auto past = parse_cfb(memory.window(), image.size() + 10, kCap);
  ASSERT_TRUE(past.ok());
  EXPECT_FALSE(past.value().has_value());
}

// A file whose last used sector ends exactly at the carver's 16 GiB cap is carved; one sector
// more is not, though the source holds it.
TEST(CfbCarve, TheCapIsSixteenGibibytes) {
  for (std::uint32_t over : {0u, 1u}) {
    Layout l;
    l.version = 4;
    l.fat_sectors = 4096;
    l.data_sectors = static_cast<std::uint32_t>(kCap / 4096) - 1 + over - l.first_data();
    ASSERT_EQ(l.length(), kCap + over * 4096);
    LayoutSource source(l, kCap + 8192);
    WindowReader window(source);
    auto got = carve_document(window, 0, DocKind::Cfb);
    ASSERT_TRUE(got.ok());
    if (over == 0) {
      EXPECT_EQ(got.value(), (Carved{kCap, "doc"}));
    } else {
      EXPECT_FALSE(got.value().found());
    }
  }
}

TEST(CfbCarve, ReadErrorsPassUp) {
  const Layout& l = kWithDifat;
  const Bytes file = l.render();
  const carve_test::DocReadError cases[] = {
      {"header", DocKind::Cfb, file, 100},
      {"DIFAT sector", DocKind::Cfb, file, l.sector_at(1) + 10},
      {"FAT sector", DocKind::Cfb, file, l.sector_at(l.first_fat() + 1) + 10},
      {"directory sector", DocKind::Cfb, file, l.sector_at(l.first_directory()) + 10},
  };
  carve_test::run_read_error_cases(cases, 512);
}

// A header may list as many FAT sectors as the source has sectors, every one of them there to
// be read, while the FAT's values past the source's own sectors describe nothing: the walk
// keeps no more values than the source has sectors.
TEST(CfbWalk, AHostileFatCountCostsNoMoreThanTheSourceHasSectors) {
  if (!carve_test::kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under sanitizers";
  constexpr std::uint64_t kSize = 256ull << 20;
  Layout l;
  l.listed = static_cast<std::uint32_t>(kSize / 512);
  // Enough FAT sectors that the last, listed again and again, holds free values only.
  l.fat_sectors = 40;
  ASSERT_LE(l.used(), (l.fat_sectors - 1) * l.per_sector());
  LayoutSource source(l, kSize);
  // 128 values for every listed FAT sector would be the source's size again in memory.
  const bool fits = carve_test::passes_within(64ull << 20, [&] {
    WindowReader window(source);
    auto got = carve_document(window, 0, DocKind::Cfb);
    return got.ok() && got.value() == Carved{l.length(), "doc"};
  });
  EXPECT_TRUE(fits);
}

}  // namespace
}  // namespace tsn
