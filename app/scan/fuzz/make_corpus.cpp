// Writes the seed corpora of the scan service's fuzz targets with the service's own writers,
// so the committed seeds can always be made again: tools/make-app-corpus.sh.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/scan/history.h"
#include "app/scan/session.h"
#include "helper/fuzz/seed_files.h"

namespace {

using tsn::Condition;
using tsn::FileKind;
using tsn::FoundBy;
using tsn::FoundFile;

void write(const std::filesystem::path& path, std::string_view text) {
  tsn::fuzz::write_seed(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Files as both passes report them: named ones from a folder walk and nameless carved ones,
// of every kind and condition.
std::vector<FoundFile> found_files(std::size_t count) {
  static constexpr FileKind kKinds[] = {FileKind::Photo,    FileKind::Video,   FileKind::Audio,
                                        FileKind::Document, FileKind::Archive, FileKind::Other};
  static constexpr const char* kExts[] = {"jpg", "mp4", "mp3", "pdf", "zip", "bin"};
  std::vector<FoundFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    FoundFile f;
    f.id = i + 1;
    f.kind = kKinds[i % 6];
    f.ext = kExts[i % 6];
    f.size = 4096 * (i + 1) + i;
    f.condition = static_cast<Condition>(i % 3);
    if (i % 2 == 0) {
      f.found_by = FoundBy::QuickScan;
      f.name = "IMG_" + std::to_string(1000 + i) + "." + f.ext;
      f.folder = {"DCIM", "100MEDIA"};
      f.has_original_folder = true;
      f.deleted = i % 4 == 0;
      f.modified = "2021-07-04T18:30:" + std::to_string(10 + i % 50);
      f.extents = {{1'048'576 + i * 65536, f.size / 2},
                   {4'194'304 + i * 4096, f.size - f.size / 2}};
      f.likely_overwritten = i % 8 == 6;
    } else {
      f.found_by = FoundBy::DeepScan;
      f.name = "file" + std::to_string(i) + "." + f.ext;
      f.deleted = true;
      f.extents = {{8'388'608 + i * 512, f.size}};
    }
    files.push_back(std::move(f));
  }
  return files;
}

// The same session with its five values by position, which the reader accepts as well.
std::string as_array(const std::string& object_text) {
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(object_text);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& value : object) list.push_back(value);
  return list.dump();
}

void write_sessions(const std::filesystem::path& dir) {
  tsn::save_session(dir / "empty.json", 0x0000abcd, 1000, 512, {});
  tsn::save_session(dir / "few.json", 0xdeadbeef, 32'010'928'128, 8'388'608, found_files(6));
  tsn::save_session(dir / "many.json", 0x12345678, 64'021'856'256, 1'073'741'824, found_files(120));
  tsn::save_session(dir / "largest-numbers.json", 0xffffffff, ~0ull, ~0ull - 1, found_files(1));
  write(dir / "by-position.json", as_array(tsn::session_json(7, 4096, 1, found_files(3))));
}

void write_histories(const std::filesystem::path& dir) {
  write(dir / "empty.json", tsn::write_past_recoveries({}));
  std::vector<tsn::PastRecovery> entries;
  for (std::uint64_t i = 0; i < tsn::MAX_PAST_RECOVERIES; ++i) {
    entries.push_back({1'625'420'000 + i * 3600, "Untitled " + std::to_string(i), i * 7,
                       i * 7 * 3'000'000, i % 3, "/home/user/Recovered " + std::to_string(i)});
  }
  write(dir / "full.json", tsn::write_past_recoveries(entries));
  // Ten times what the app keeps: reading must stay linear in the file however it grew.
  std::vector<tsn::PastRecovery> grown;
  for (int copy = 0; copy < 10; ++copy) grown.insert(grown.end(), entries.begin(), entries.end());
  write(dir / "grown.json", tsn::write_past_recoveries(grown));
  entries.resize(2);
  entries[1].source = "Caméra \"SD\" \\ 64 GB\n";
  entries[1].dest = "/media/user/Disque dur/Récupéré";
  write(dir / "two.json", tsn::write_past_recoveries(entries));
}

}  // namespace

int main(int argc, char** argv) {
  const auto root = tsn::fuzz::corpus_root(argc, argv);
  if (!root) return 2;
  write_sessions(*root / "session");
  write_histories(*root / "history");
  return 0;
}
