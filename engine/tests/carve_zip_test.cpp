// The ZIP walk of the document carver, and how an archive's members name it.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/internal/documents.h"
#include "engine/tests/carve_cases.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/limited_child.h"
#include "engine/tests/zip_fixtures.h"

namespace tsn {
namespace {

using zip_test::deflated;
using zip_test::Descriptor;
using zip_test::Layout;
using zip_test::Member;
using zip_test::put_le;
using zip_test::stored;
using zip_test::write_zip;

constexpr std::uint64_t kStart = 1024;

// The archive after some noise, on a source that ends where the archive does
// (plus `after`), so a missing end is never found by chance.
CarveHit carve_in_noise(const Bytes& file, std::uint64_t capacity = WindowReader::kCapacity,
                        const Bytes& after = {}) {
  Bytes image = carve_test::noise(kStart, 21);
  carve_test::append(image, file);
  carve_test::append(image, after);
  VecSource source(std::move(image));
  WindowReader window(source, capacity);
  return carve_document(window, kStart, DocKind::Zip);
}

Bytes text(std::string_view s) {
  Bytes b;
  zip_test::put_text(b, s);
  return b;
}

Member with(Member m, Descriptor descriptor, bool streamed = false, bool zip64 = false) {
  m.descriptor = descriptor;
  m.streamed = streamed;
  m.zip64 = zip64;
  return m;
}

const Bytes kXml = text("<?xml version=\"1.0\"?><document><body>some text</body></document>");

TEST(ZipCarve, Table) {
  struct Case {
    const char* name;
    Bytes file;
    std::optional<std::string_view> ext;
  };
  Bytes whole = write_zip({stored("a.txt", "alpha"), deflated("b.xml", kXml)});
  Bytes cut = whole;
  cut.pop_back();
  Bytes directory_first = write_zip({stored("a.txt", "alpha")});
  directory_first.erase(directory_first.begin(), directory_first.begin() + 30 + 5 + 5);
  Member unknown_method = stored("a.txt", "alpha");
  unknown_method.method = 11;
  const Case cases[] = {
      {"plain archive", whole, "zip"},
      {"odt by its mimetype with a trailing LF",
       write_zip({stored("mimetype", "application/vnd.oasis.opendocument.text\n"),
                  deflated("content.xml", kXml)}),
       "odt"},
      {"epub by its mimetype",
       write_zip({stored("mimetype", "application/epub+zip"), deflated("OEBPS/a.xhtml", kXml)}),
       "epub"},
      {"mimetype not the first member",
       write_zip({stored("a.txt"), stored("mimetype", "application/epub+zip")}), "zip"},
      {"compressed mimetype", write_zip({deflated("mimetype", text("application/epub+zip"))}),
       "zip"},
      {"docx",
       write_zip({stored("[Content_Types].xml", "<Types/>"), deflated("word/document.xml", kXml)}),
       "docx"},
      {"content types without a document part",
       write_zip({stored("[Content_Types].xml", "<Types/>"), stored("docProps/app.xml")}), "zip"},
      {"numbers", write_zip({stored("Index/Document.iwa"), stored("Index/Tables/DataList.iwa")}),
       "numbers"},
      {"pages", write_zip({stored("Index/Document.iwa"), stored("Metadata/Properties.plist")}),
       "pages"},
      {"jar",
       write_zip({stored("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"),
                  deflated("a/B.class", kXml)}),
       "jar"},
      {"ZIP64 end records and a comment",
       write_zip({stored("a.txt", "alpha"), deflated("b.xml", kXml)},
                 Layout().with_zip64_end().with_comment("made by a test")),
       "zip"},
      {"ZIP64 member", write_zip({with(stored("a.txt", "alpha"), Descriptor::None, false, true)}),
       "zip"},
      {"digital signature record",
       write_zip({stored("a.txt", "alpha")}, Layout().with_digital_signature()), "zip"},
      {"signed Android package",
       write_zip({stored("AndroidManifest.xml", "<manifest/>"), deflated("classes.dex", kXml)},
                 Layout().with_before_directory(zip_test::signing_block(200))),
       "apk"},
      {"signing block whose two sizes differ",
       write_zip({stored("AndroidManifest.xml", "<manifest/>")},
                 Layout().with_before_directory(zip_test::signing_block(200, 1))),
       std::nullopt},
      {"signing block with a wrong magic",
       write_zip(
           {stored("AndroidManifest.xml", "<manifest/>")},
           Layout().with_before_directory(zip_test::signing_block(200, 0, "APK Sig Block 41"))),
       std::nullopt},
      {"signing block not followed by the central directory",
       write_zip(
           {stored("AndroidManifest.xml", "<manifest/>")},
           Layout().with_before_directory(carve_test::padded(zip_test::signing_block(200), 248))),
       std::nullopt},
      {"other bytes before the central directory",
       write_zip({stored("a.txt", "alpha")}, Layout().with_before_directory(text("not a header"))),
       std::nullopt},
      {"end record placing the directory elsewhere",
       write_zip({stored("a.txt", "alpha")}, Layout().with_directory_offset(0)), std::nullopt},
      {"end record counting other entries",
       write_zip({stored("a.txt", "alpha")}, Layout().with_entries(2)), std::nullopt},
      {"central directory first", directory_first, std::nullopt},
      {"end record alone", write_zip({}), std::nullopt},
      {"unknown method", write_zip({unknown_method}), std::nullopt},
      {"cut one byte short", cut, std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::uint64_t capacity : {std::uint64_t{1} << 20, 7ul, 64ul}) {
      auto got = carve_in_noise(c.file, capacity);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got.value().ext, c.ext) << c.name << " capacity " << capacity;
      if (c.ext) {
        EXPECT_EQ(got.value().length, c.file.size()) << c.name << " capacity " << capacity;
      }
    }
  }
}

TEST(ZipCarve, TrailingBytesAreNotPartOfTheArchive) {
  const Bytes file =
      write_zip({stored("a.txt", "alpha"), deflated("b.xml", kXml)}, Layout().with_comment("c"));
  auto got = carve_in_noise(file, WindowReader::kCapacity, carve_test::noise(3000, 4));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), Carved(file.size(), "zip"));
}

// Every descriptor form after a member whose sizes the header gives and after
// one streamed with sizes left at 0, before another member and before the
// central directory.
TEST(ZipCarve, DescriptorForms) {
  const Descriptor forms[] = {Descriptor::Crc32Sizes, Descriptor::Crc64Sizes,
                              Descriptor::SignedCrc32Sizes, Descriptor::SignedCrc64Sizes};
  for (const Descriptor form : forms) {
    const bool wide = form == Descriptor::Crc64Sizes || form == Descriptor::SignedCrc64Sizes;
    for (const bool streamed : {false, true}) {
      for (const bool deflate : {false, true}) {
        for (const bool last : {false, true}) {
          Member m = deflate ? deflated("b.xml", kXml) : stored("b.txt", "stored text");
          std::vector<Member> members = {with(m, form, streamed, wide)};
          if (!last) members.push_back(stored("c.txt", "gamma"));
          const Bytes file = write_zip(members);
          const std::string what = std::to_string(static_cast<int>(form)) +
                                   (streamed ? " streamed" : " sized") +
                                   (deflate ? " deflate" : " stored") + (last ? " last" : "");
          for (std::uint64_t capacity : {std::uint64_t{1} << 20, 7ul}) {
            auto got = carve_in_noise(file, capacity);
            ASSERT_TRUE(got.ok()) << what;
            EXPECT_EQ(got.value(), Carved(file.size(), "zip")) << what;
          }
        }
      }
    }
  }
}

// A streamed member whose compressed data holds `planted` at the archive's
// second sector. Level 0 writes the data as stored deflate blocks, so the
// planted bytes survive.
Bytes streamed_with_planted(std::uint16_t method, const Bytes& planted) {
  Bytes content = carve_test::noise(6000, 31);
  auto build = [&] {
    Member m;
    m.name = "song.bin";
    m.method = method;
    m.content = content;
    if (method == 8) m.data = zip_test::deflate_raw(content, 0);
    return write_zip({with(m, Descriptor::SignedCrc32Sizes, true), stored("next.txt", "x")});
  };
  const Bytes first = build();
  const auto at = std::search(first.begin(), first.end(), content.begin(), content.begin() + 16);
  const std::size_t content_at = static_cast<std::size_t>(at - first.begin());
  std::copy(planted.begin(), planted.end(), content.begin() + (512 - content_at));
  return build();
}

TEST(ZipCarve, StreamedDataSearchStopsOnlyWhereAnotherFileStarts) {
  // An MPEG audio frame header, which compressed data matches every few
  // thousand sectors.
  const Bytes frame_sync = carve_test::hex("FF FB 90 64");
  const Bytes png = carve_test::hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 'IHDR'");
  struct Case {
    const char* name;
    std::uint16_t method;
    Bytes planted;
    bool found;
  };
  const Case cases[] = {
      {"frame sync in deflate data", 8, frame_sync, true},
      {"PNG signature in deflate data", 8, png, false},
      {"PNG signature in stored data", 0, png, true},
  };
  for (const Case& c : cases) {
    const Bytes file = streamed_with_planted(c.method, c.planted);
    const auto sector = std::span<const std::uint8_t>(file).subspan(512, 64);
    ASSERT_TRUE(std::equal(c.planted.begin(), c.planted.end(), sector.begin())) << c.name;
    ASSERT_NE(sniff_header(sector).kind, SniffClass::None) << c.name;
    auto got = carve_in_noise(file);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value().found(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(got.value().length, file.size()) << c.name;
    }
  }
}

// The header after a streamed member often starts a sector: there it ends the member rather
// than passing for another archive starting.
TEST(ZipCarve, NextHeaderOnASectorStartEndsTheSearch) {
  const Bytes content = carve_test::noise(1024, 41);
  Member m;
  m.name = "a.bin";
  m.method = 8;
  // The local header, the stored block's 5-byte header and the descriptor take 52 bytes.
  m.content = Bytes(content.begin(), content.begin() + (1024 - 52));
  m.data = zip_test::deflate_raw(m.content, 0);
  const Bytes file = write_zip({with(m, Descriptor::Crc32Sizes, true), stored("b.txt", "beta")});
  ASSERT_EQ(le32(file, 1024), 0x04034B50u);
  for (std::uint64_t capacity : {std::uint64_t{1} << 20, 7ul}) {
    auto got = carve_in_noise(file, capacity);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), Carved(file.size(), "zip"));
  }
}

// A streamed member cut off by a blank stretch of the card: past 4 MiB of zero
// sectors the search gives up rather than reading on to the limit.
TEST(ZipCarve, StreamedDataSearchEndsAtFourMebibytesOfZeros) {
  struct Case {
    std::size_t zeros;
    bool found;
  };
  const Case cases[] = {{(4u << 20) - 1024, true}, {(4u << 20) + 1024, false}};
  for (const Case& c : cases) {
    Member m = stored("blank.img");
    m.content.assign(c.zeros, 0);
    const Bytes file = write_zip({with(m, Descriptor::SignedCrc32Sizes, true)});
    auto got = carve_in_noise(file);
    ASSERT_TRUE(got.ok()) << c.zeros;
    EXPECT_EQ(got.value().found(), c.found) << c.zeros;
  }
}

// One ZIP64 member whose data is skipped by its recorded size, so the archive
// ends exactly at the 64 GiB limit, or one byte past it.
TEST(ZipCarve, TheLimitIsSixtyFourGibibytes) {
  constexpr std::uint64_t kCap = 64ull << 30;
  for (const std::uint64_t over : {0u, 1u}) {
    const std::uint64_t data_size = kCap - 120 + over;
    Bytes local;
    put_le(local, 0x04034B50, 4);
    put_le(local, 45, 2);
    put_le(local, 0, 12);  // flags, method, time, date, CRC
    put_le(local, 0xFFFFFFFFFFFFFFFF, 8);
    put_le(local, 1, 2);
    put_le(local, 20, 2);
    zip_test::put_text(local, "a");
    put_le(local, 1, 2);
    put_le(local, 16, 2);
    put_le(local, data_size, 8);
    put_le(local, data_size, 8);
    Bytes tail;
    put_le(tail, 0x02014B50, 4);
    put_le(tail, 0, 24);  // versions, flags, method, time, date, CRC, sizes
    put_le(tail, 1, 2);
    put_le(tail, 0, 16);  // extra, comment, disk, attributes, offset
    zip_test::put_text(tail, "a");
    put_le(tail, 0x06054B50, 4);
    put_le(tail, 0, 4);
    put_le(tail, 1, 2);
    put_le(tail, 1, 2);
    put_le(tail, 0xFFFFFFFFFFFFFFFF,
           8);  // directory size and offset left to ZIP64
    put_le(tail, 0, 2);
    ASSERT_EQ(local.size() + tail.size(), 120u);
    carve_test::PatchSource source(kStart + kCap + 4096);
    source.place(kStart, local);
    source.place(kStart + local.size() + data_size, tail);
    WindowReader window(source);
    auto got = carve_document(window, kStart, DocKind::Zip);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().found(), over == 0) << over;
  }
}

TEST(ZipCarve, ReadErrorsAreReturned) {
  Member streamed = deflated("b.xml", carve_test::noise(200000, 8));
  const Bytes file =
      write_zip({stored("a.txt", "alpha"), with(streamed, Descriptor::Crc32Sizes, true)});
  const carve_test::DocReadError cases[] = {
      {"a member's name", DocKind::Zip, file, 32},
      {"inside the streamed data", DocKind::Zip, file, 100000},
      {"the central directory", DocKind::Zip, file, file.size() - 40},
  };
  for (std::uint64_t capacity : {std::uint64_t{1} << 20, 64ul}) {
    carve_test::run_read_error_cases(cases, capacity);
  }
  VecSource source(file);
  WindowReader window(source);
  auto got = carve_document(window, 0, DocKind::Zip);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), Carved(file.size(), "zip"));
}

// Only the first 10,000 members' names decide the kind.
TEST(ZipCarve, TheFirstTenThousandNamesCount) {
  for (const std::size_t before : {9999u, 10000u}) {
    std::vector<Member> members(before, stored("f"));
    members.push_back(stored("AndroidManifest.xml"));
    const Bytes file = write_zip(members);
    auto got = carve_in_noise(file);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), Carved(file.size(), before < 10000 ? "apk" : "zip")) << before;
  }
}

// 10,000 members named by 65,535 bytes each and a directory repeating the
// names: about 1.3 GB, made up as it is read.
class LongNamesSource final : public Source {
 public:
  static constexpr std::uint64_t kMembers = 10000;
  static constexpr std::uint64_t kName = 65535;
  static constexpr std::uint64_t kLocal = 30 + kName;
  static constexpr std::uint64_t kCentral = 46 + kName;
  static constexpr std::uint64_t kDirectory = kMembers * kLocal;
  static constexpr std::uint64_t kEnd = kDirectory + kMembers * kCentral;

  LongNamesSource() {
    put_le(local_, 0x04034B50, 4);
    put_le(local_, 20, 2);
    put_le(local_, 0, 20);  // flags, method, time, date, CRC, sizes
    put_le(local_, kName, 2);
    put_le(local_, 0, 2);
    put_le(central_, 0x02014B50, 4);
    put_le(central_, 20, 2);
    put_le(central_, 20, 2);
    put_le(central_, 0, 20);
    put_le(central_, kName, 2);
    put_le(central_, 0, 12);  // extra, comment, disk, attributes
    put_le(central_, 0, 4);   // offsets are filled in per entry
    put_le(end_, 0x06054B50, 4);
    put_le(end_, 0, 4);
    put_le(end_, kMembers, 2);
    put_le(end_, kMembers, 2);
    put_le(end_, kMembers * kCentral, 4);
    put_le(end_, kDirectory, 4);
    put_le(end_, 0, 2);
  }

  std::uint64_t size() const override { return kEnd + end_.size(); }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf.size(), offset < size() ? size() - offset : 0));
    for (std::size_t done = 0; done < n;) {
      const std::uint64_t at = offset + done;
      const std::span<std::uint8_t> out = buf.subspan(done, n - done);
      done += fill(at, out);
    }
    return n;
  }

 private:
  // Fills from `at` up to the end of the record that holds it; returns how many
  // bytes.
  std::size_t fill(std::uint64_t at, std::span<std::uint8_t> out) const {
    Bytes header;
    std::uint64_t record = 0;
    std::uint64_t record_size = 0;
    if (at >= kEnd) {
      header = end_;
      record = kEnd;
      record_size = end_.size();
    } else if (at >= kDirectory) {
      const std::uint64_t i = (at - kDirectory) / kCentral;
      header = central_;
      const std::uint64_t offset = i * kLocal;
      for (int b = 0; b < 4; ++b) header[42 + b] = static_cast<std::uint8_t>(offset >> (8 * b));
      record = kDirectory + i * kCentral;
      record_size = kCentral;
    } else {
      header = local_;
      record = at / kLocal * kLocal;
      record_size = kLocal;
    }
    const std::size_t n = std::min<std::uint64_t>(out.size(), record + record_size - at);
    const std::uint64_t in = at - record;
    const std::size_t head = in < header.size() ? std::min<std::size_t>(n, header.size() - in) : 0;
    if (head > 0) std::memcpy(out.data(), header.data() + in, head);
    std::memset(out.data() + head, 'n', n - head);
    return n;
  }

  Bytes local_;
  Bytes central_;
  Bytes end_;
};

TEST(ZipCarve, LongNamesDoNotGrowTheWalk) {
  if (!carve_test::kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under sanitizers";
  LongNamesSource source;
  const bool ok = carve_test::passes_within(64ull << 20, [&] {
    WindowReader window(source);
    auto got = carve_document(window, 0, DocKind::Zip);
    return got.ok() && got.value() == Carved(source.size(), "zip");
  });
  EXPECT_TRUE(ok);
}

ZipNameFacts facts_of(const std::vector<std::string_view>& names) {
  ZipNameFacts facts;
  for (const std::string_view name : names) facts.add(name);
  return facts;
}

TEST(ZipKind, Table) {
  struct Case {
    std::vector<std::string_view> names;
    std::optional<std::string_view> mimetype;
    std::string_view ext;
  };
  const Case cases[] = {
      {{}, "application/vnd.oasis.opendocument.text\n", "odt"},
      {{}, " \t\r\napplication/vnd.oasis.opendocument.spreadsheet\f ", "ods"},
      {{}, "application/vnd.oasis.opendocument.presentation", "odp"},
      {{}, "application/vnd.oasis.opendocument.graphics", "odg"},
      {{}, "application/epub+zip", "epub"},
      // Other content falls through to the names.
      {{"[Content_Types].xml", "word/document.xml"}, "application/x-unknown", "docx"},
      {{}, "Application/epub+zip", "zip"},
      {{}, " \n ", "zip"},
      {{"[Content_Types].xml", "xl/workbook.xml"}, std::nullopt, "xlsx"},
      {{"[Content_Types].xml", "ppt/presentation.xml"}, std::nullopt, "pptx"},
      {{"visio/document.xml", "[Content_Types].xml"}, std::nullopt, "vsdx"},
      {{"[Content_Types].xml", "word/a", "xl/b"}, std::nullopt, "docx"},
      {{"[Content_Types].xml", "docProps/app.xml"}, std::nullopt, "zip"},
      {{"[Content_Types].xml", "AndroidManifest.xml"}, std::nullopt, "apk"},
      {{"[content_types].xml", "word/document.xml"}, std::nullopt, "zip"},
      {{"[Content_Types].xml", "Word/document.xml"}, std::nullopt, "zip"},
      {{"Index/Document.iwa", "Index/Slide-1.iwa"}, std::nullopt, "key"},
      {{"Index/Document.iwa", "Index/MasterSlide-2.iwa"}, std::nullopt, "key"},
      {{"Index/Document.iwa", "Index/CalculationEngine.iwa"}, std::nullopt, "numbers"},
      {{"Index/Tables/DataList.iwa", "Index/Document.iwa"}, std::nullopt, "numbers"},
      {{"Index/Document.iwa", "Index/Tables"}, std::nullopt, "pages"},
      {{"Index/Document.iwa"}, std::nullopt, "pages"},
      {{"Index/Slide-1.iwa"}, std::nullopt, "zip"},
      {{"AndroidManifest.xml", "META-INF/MANIFEST.MF"}, std::nullopt, "apk"},
      {{"META-INF/MANIFEST.MF"}, std::nullopt, "jar"},
      {{"res/AndroidManifest.xml"}, std::nullopt, "zip"},
      {{}, std::nullopt, "zip"},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const std::string_view n : c.names) names += std::string(n) + " ";
    EXPECT_EQ(zip_kind(facts_of(c.names), c.mimetype), c.ext)
        << names << "| " << c.mimetype.value_or("-");
  }
}

}  // namespace
}  // namespace tsn
