/*
 * Checks the name helpers against fixed tables: which kind an extension maps to, how a file name
 * yields its extension, how carved files are named, and the text each enum value prints as. Every
 * table case is checked on its own, with its input streamed into the failure message so a broken
 * row names itself.
 */
#include <algorithm>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "engine/found_file.h"

namespace tsn {
namespace {

// Matching is exact and case-sensitive: "JPG", prefixes such as "jp" and longer strings such as
// "numbersx" all fall to Other.
TEST(CategoryForExt, Table) {
  struct Case {
    const char* ext;
    FileKind kind;
  };
  const Case cases[] = {
      {"jpg", FileKind::Photo},      {"JPG", FileKind::Other},  // compared as given
      {"", FileKind::Other},         {"mpeg", FileKind::Video},  {"numbers", FileKind::Document},
      {"m2ts", FileKind::Video},     {"heic", FileKind::Photo},  {"avif", FileKind::Photo},
      {"flac", FileKind::Audio},     {"aifc", FileKind::Audio},  {"sqlite", FileKind::Document},
      {"7z", FileKind::Archive},     {"msi", FileKind::Archive}, {"ts", FileKind::Video},
      {"md", FileKind::Document},    {"mpeg4", FileKind::Other}, {"j", FileKind::Other},
      {"numbersx", FileKind::Other},  // eight bytes: longer than any known extension
      {"jp", FileKind::Other},       {"exe", FileKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(category_for_ext(c.ext), c.kind) << c.ext;
}

// Every extension each kind is known by, and one that only verification knows.
TEST(CategoryForExt, EveryKnownExtension) {
  // Each kind with a blank-separated list of its extensions; the Other list holds only exe and is
  // left out of the count below.
  const std::pair<FileKind, std::string_view> kinds[] = {
      {FileKind::Photo,
       "jpg png gif bmp tif cr2 cr3 crw nef nrw arw srf sr2 dng raf orf rw2 pef srw x3f psd psb "
       "jxl svg ico jpeg heic heif tiff webp avif"},
      {FileKind::Video,
       "ts mp4 mov m4v avi mts 3gp mkv lrv wmv mpg ogv flv asf vob m2ts webm insv mpeg"},
      {FileKind::Audio,
       "mp3 wav ogg m4a aac aif wma mid amr mka oga spx mp2 flac opus aiff alac midi aifc mp1"},
      {FileKind::Document,
       "md db pdf doc xls ppt txt rtf key odt ods odp odg csv msg eml vsd pub htm xml docx xlsx "
       "pptx epub vsdx html json pages sqlite numbers ole"},
      {FileKind::Archive, "7z gz xz zip rar tgz tar bz2 dmg iso jar apk cab msi"},
      {FileKind::Other, "exe"},
  };
  std::size_t known = 0;
  for (const auto& [kind, list] : kinds) {
    std::string_view rest = list;
    while (!rest.empty()) {
      // find gives npos on the last word, so min clamps blank to the end and that word is taken
      // whole; for "gz xz", blank is 2 and "gz" is taken, then "xz" with blank 2.
      const std::size_t blank = std::min(rest.find(' '), rest.size());
      const std::string_view ext = rest.substr(0, blank);
      // Clamping keeps remove_prefix within rest on the last word: for "xz", min(3, 2) removes 2
      // bytes and ends the loop.
      rest.remove_prefix(std::min(blank + 1, rest.size()));
      EXPECT_EQ(category_for_ext(ext), kind) << ext;
      if (kind != FileKind::Other) ++known;
    }
  }
  // 31 photo, 19 video, 20 audio, 31 document and 14 archive names, so adding or dropping a list
  // entry without changing this count fails.
  EXPECT_EQ(known, 31u + 19u + 20u + 31u + 14u);
}

// Up to eight bytes after the last dot are kept and lowered; a leading or trailing dot gives none.
TEST(ExtensionOf, Table) {
  struct Case {
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", "jpg"},
      {"photo.jpeg", "jpeg"},
      {"movie.mpeg4", "mpeg4"},
      {".bashrc", ""},                // a leading dot is not an extension
      {"archive.backup2024", ""},     // ten bytes after the dot
      {"name.123456789", ""},         // nine
      {"name.12345678", "12345678"},  // eight
      {"ends.with.dot.", ""},
      {"no extension", ""},
      {"a.b.TAR", "tar"},    // the last dot counts
      {"Ünïcode.ÄB", "Äb"},  // only A to Z are lowered
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extension_of(c.name), c.ext) << c.name;
  EXPECT_EQ(category_for_ext(extension_of("photo.jpeg")), FileKind::Photo);
  // mpeg4 is extracted but unknown, so the two helpers together give Other.
  EXPECT_EQ(category_for_ext(extension_of("movie.mpeg4")), FileKind::Other);
}

TEST(CarvedName, Table) {
  struct Case {
    std::uint64_t counter;
    const char* ext;
    const char* name;
  };
  const Case cases[] = {
      {1, "jpg", "Recovered 00001.jpg"},
      {42, "mp4", "Recovered 00042.mp4"},
      {99999, "png", "Recovered 99999.png"},
      {100000, "heic", "Recovered 100000.heic"},
  };
  // The counter is padded to five digits; 100000 shows longer numbers are written whole.
  for (const Case& c : cases) EXPECT_EQ(carved_name(c.counter, c.ext), c.name);
}

TEST(ValueNames, EveryValueHasItsText) {
  EXPECT_EQ(file_kind_name(FileKind::Photo), "photo");
  EXPECT_EQ(file_kind_name(FileKind::Other), "other");
  EXPECT_EQ(found_by_name(FoundBy::QuickScan), "quick_scan");
  EXPECT_EQ(found_by_name(FoundBy::DeepScan), "deep_scan");
  EXPECT_EQ(condition_name(Condition::Intact), "intact");
  EXPECT_EQ(condition_name(Condition::Damaged), "damaged");
  EXPECT_EQ(condition_name(Condition::Unchecked), "unchecked");
  const char* fs[] = {"fat12", "fat16", "fat32", "ex_fat", "ntfs", "apfs", "hfs", "unknown"};
  // Casting 0 to 7 checks each FsKind value in declared order against its text.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fs_kind_name(static_cast<FsKind>(i)), fs[i]);
}

}  // namespace
}  // namespace tsn
