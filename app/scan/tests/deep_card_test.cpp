// A card of hostile shape through the scan service: what its found files cost in the scan's
// list, in the scan-found events and in the file list's reply stays a small amount per file,
// however deep the card's folders go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/scan/json_forms.h"
#include "app/scan/scan_commands.h"
#include "app/scan/session.h"
#include "app/scan/tests/test_support.h"
#include "engine/tests/deep_cards.h"

namespace tsn {
namespace {

using testing::TempDir;

// What one found file may cost as JSON on the deepest card: the kept folders' names with their
// quotes and commas, twice the bytes the path holds at most for one-letter names, and the rest
// of the record.
constexpr std::size_t kMostPerFile = 2 * FolderPath::kMaxFolderBytes + 400;

TEST(DeepCard, FoundFilesCostTheSameSmallAmountAtAnyDepth) {
  TempDir data, cache, work;
  AppHandle app;
  auto events = testing::record_events(app, data, cache);
  AppState state;
  const std::string image = (work.path() / "deep.img").string();
  ASSERT_TRUE(testing::write_deep_chain_card(image, 10'000, 2'000));

  const std::uint32_t id = start_scan(state, app, {ScanTarget::Type::Image, "", "", image});
  ASSERT_TRUE(events->wait_for_final());
  const auto scan = find_scan(state, id).value();

  std::size_t sent_files = 0, sent_bytes = 0;
  for (const auto& e : events->events()) {
    if (e.name != "scan-found") continue;
    sent_files += e.json()["files"].size();
    sent_bytes += e.payload.size();
  }
  ASSERT_EQ(sent_files, 2'000u);
  EXPECT_LE(sent_bytes, sent_files * kMostPerFile);

  const std::vector<FoundFile> files = scan->files_snapshot();
  ASSERT_EQ(files.size(), 2'000u);
  for (const FoundFile& f : files) ASSERT_TRUE(f.folder.same_node(files.front().folder));
  EXPECT_EQ(files.front().folder.size(), FolderPath::kMaxFolderBytes / 2);

  // The reply carries the kept path for every file, the same text as the list's own form.
  const std::string reply = scan->files_json();
  EXPECT_LE(reply.size(), files.size() * kMostPerFile);
  EXPECT_EQ(reply, serialize_found_files(files));
  auto back = read_found_files(reply);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), files);

  // A session saved from the scan's own records holds what one saved from a copy holds.
  const auto session = work.path() / "sessions" / "s.json";
  save_scan_session(session, 7, 64ull << 20, 512, *scan);
  EXPECT_EQ(testing::read_text(session), session_json(7, 64ull << 20, 512, files));
}

// A list read back from its JSON form (a saved session) shares its folders as the walk did.
TEST(DeepCard, ListReadBackSharesItsFolders) {
  std::vector<FoundFile> files(5);
  const std::vector<std::vector<std::string>> folders = {
      {"DCIM", "100CANON"}, {"DCIM", "100CANON"}, {"DCIM", "101CANON"}, {}, {"DCIM"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i].id = i + 1;
    files[i].name = "IMG_" + std::to_string(i) + ".JPG";
    files[i].folder = folders[i];
  }
  auto back = read_found_files(serialize_found_files(files));
  ASSERT_TRUE(back.ok());
  const auto& read = back.value();
  EXPECT_EQ(read, files);
  EXPECT_TRUE(read[1].folder.same_node(read[0].folder));
  EXPECT_TRUE(read[2].folder.prefix(1).same_node(read[0].folder.prefix(1)));
  EXPECT_TRUE(read[3].folder.empty());

  // A saved path longer than any the scan keeps is read cut as the scan would have cut it.
  std::string text = serialize_found_files(std::vector<FoundFile>{files[0]});
  std::string many;
  for (std::size_t i = 0; i < FolderPath::kMaxFolderBytes; ++i) many += R"("D",)";
  text.replace(text.find(R"("folder":[)") + 10, 0, many);
  auto cut = read_found_files(text);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut.value().front().folder.size(), FolderPath::kMaxFolderBytes / 2);
  EXPECT_TRUE(cut.value().front().folder.cut());
}

}  // namespace
}  // namespace tsn
