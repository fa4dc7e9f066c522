#include "engine/found_file.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace tsn {
namespace {

struct KindRow {
  std::string_view ext;
  FileKind kind;
};

constexpr FileKind P = FileKind::Photo, V = FileKind::Video, A = FileKind::Audio,
                   D = FileKind::Document, R = FileKind::Archive;
constexpr KindRow kRows[] = {
    {"jpg", P},    {"png", P},     {"gif", P},  {"bmp", P},  {"tif", P},  {"cr2", P},  {"cr3", P},
    {"crw", P},    {"nef", P},     {"nrw", P},  {"arw", P},  {"srf", P},  {"sr2", P},  {"dng", P},
    {"raf", P},    {"orf", P},     {"rw2", P},  {"pef", P},  {"srw", P},  {"x3f", P},  {"psd", P},
    {"psb", P},    {"jxl", P},     {"svg", P},  {"ico", P},  {"jpeg", P}, {"heic", P}, {"heif", P},
    {"tiff", P},   {"webp", P},    {"avif", P},  //
    {"ts", V},     {"mp4", V},     {"mov", V},  {"m4v", V},  {"avi", V},  {"mts", V},  {"3gp", V},
    {"mkv", V},    {"lrv", V},     {"wmv", V},  {"mpg", V},  {"ogv", V},  {"flv", V},  {"asf", V},
    {"vob", V},    {"m2ts", V},    {"webm", V}, {"insv", V}, {"mpeg", V},  //
    {"mp3", A},    {"wav", A},     {"ogg", A},  {"m4a", A},  {"aac", A},  {"aif", A},  {"wma", A},
    {"mid", A},    {"amr", A},     {"mka", A},  {"oga", A},  {"spx", A},  {"mp2", A},  {"flac", A},
    {"opus", A},   {"aiff", A},    {"alac", A}, {"midi", A}, {"aifc", A},  //
    {"md", D},     {"db", D},      {"pdf", D},  {"doc", D},  {"xls", D},  {"ppt", D},  {"txt", D},
    {"rtf", D},    {"key", D},     {"odt", D},  {"ods", D},  {"odp", D},  {"odg", D},  {"csv", D},
    {"msg", D},    {"eml", D},     {"vsd", D},  {"pub", D},  {"htm", D},  {"xml", D},  {"docx", D},
    {"xlsx", D},   {"pptx", D},    {"epub", D}, {"vsdx", D}, {"html", D}, {"json", D}, {"pages", D},
    {"sqlite", D}, {"numbers", D}, {"7z", R},   {"gz", R},   {"xz", R},   {"zip", R},  {"rar", R},
    {"tgz", R},    {"tar", R},     {"bz2", R},  {"dmg", R},  {"iso", R},  {"jar", R},  {"apk", R},
    {"cab", R},    {"msi", R},
};

// Sorted once at compile time so a lookup is a binary search.
constexpr auto kKinds = [] {
  std::array<KindRow, std::size(kRows)> rows{};
  std::copy(std::begin(kRows), std::end(kRows), rows.begin());
  std::sort(rows.begin(), rows.end(),
            [](const KindRow& a, const KindRow& b) { return a.ext < b.ext; });
  return rows;
}();

}  // namespace

FileKind category_for_ext(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 7) return FileKind::Other;
  auto it = std::lower_bound(kKinds.begin(), kKinds.end(), ext,
                             [](const KindRow& row, std::string_view e) { return row.ext < e; });
  return it != kKinds.end() && it->ext == ext ? it->kind : FileKind::Other;
}

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::size_t len = name.size() - dot - 1;
  if (len < 1 || len > 8) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string carved_name(std::uint64_t counter, std::string_view ext) {
  return fmt::format("Recovered {:05}.{}", counter, ext);
}

std::string_view file_kind_name(FileKind kind) {
  static constexpr std::string_view names[] = {"photo",    "video",   "audio",
                                               "document", "archive", "other"};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "other";
}

std::string_view found_by_name(FoundBy found_by) {
  return found_by == FoundBy::DeepScan ? "deep_scan" : "quick_scan";
}

std::string_view condition_name(Condition condition) {
  switch (condition) {
    case Condition::Intact:
      return "intact";
    case Condition::Damaged:
      return "damaged";
    default:
      return "unchecked";
  }
}

std::string_view fs_kind_name(FsKind fs) {
  static constexpr std::string_view names[] = {"fat12", "fat16", "fat32", "ex_fat",
                                               "ntfs",  "apfs",  "hfs",   "unknown"};
  auto i = static_cast<std::size_t>(fs);
  return i < std::size(names) ? names[i] : "unknown";
}

}  // namespace tsn
