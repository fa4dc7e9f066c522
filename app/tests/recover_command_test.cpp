// recover_files and past_recoveries as the interface calls them: the arguments in their
// order, the reply, the copies handed to photo enhancement, and the history they leave.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatcher.h"
#include "engine/source.h"
#include "test_app.h"

namespace tsn {
namespace {

using testing::TestApp;

// Builds the exact text the dispatcher returns for a bad argument: the key in backticks, the
// command, then the reason.
std::string arg_error(std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) +
         "` for command `recover_files`: " + std::string(reason);
}

// A scan of "Card" with one photo of 6 bytes in DCIM.
std::shared_ptr<Scan> card_scan(TestApp& app, std::optional<std::string> bsd = std::nullopt) {
  // Scan id 1 is the scanId the tests send. The extent covers all seven source bytes, but the
  // photo's size is 6, so a copy holds only "hello!".
  auto scan = std::make_shared<Scan>(1, "Card", std::move(bsd), SteadyClock::now());
  scan->set_source(std::make_shared<VecSource>(Bytes{'h', 'e', 'l', 'l', 'o', '!', 'x'}));
  FoundFile photo;
  photo.id = 42;
  photo.name = "IMG_0001.JPG";
  photo.folder = {"DCIM"};
  photo.has_original_folder = true;
  photo.size = 6;
  photo.extents = {{0, 7}};
  photo.condition = Condition::Intact;
  scan->store_found(photo);
  std::lock_guard lock(app.state.scans_mutex);
  app.state.scans.emplace(1, scan);
  return scan;
}

TEST(RecoverFiles, ArgumentsAreReadInOrderBeforeTheScanIsLookedUp) {
  TestApp app;
  // Each case supplies one more valid argument than the one before it. The first key that fails
  // therefore shows the read order: scanId, then fileIds, then dest. An unknown scan is reported
  // only after all three parse. Negative, fractional and null ids are each refused as not u64.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), arg_error("scanId", "command recover_files missing required key scanId")},
      {{{"scanId", 9}, {"dest", "/x"}},
       arg_error("fileIds", "command recover_files missing required key fileIds")},
      {{{"scanId", 9}, {"fileIds", "1"}, {"dest", "/x"}},
       arg_error("fileIds", R"(invalid type: string "1", expected a sequence)")},
      {{{"scanId", 9}, {"fileIds", {1, -1}}, {"dest", "/x"}},
       arg_error("fileIds", "invalid value: integer `-1`, expected u64")},
      {{{"scanId", 9}, {"fileIds", {1.5}}, {"dest", "/x"}},
       arg_error("fileIds", "invalid type: floating point `1.5`, expected u64")},
      {{{"scanId", 9}, {"fileIds", {nullptr}}, {"dest", "/x"}},
       arg_error("fileIds", "invalid type: null, expected u64")},
      {{{"scanId", 9}, {"fileIds", Json::array()}},
       arg_error("dest", "command recover_files missing required key dest")},
      {{{"scanId", 9}, {"fileIds", Json::array()}, {"dest", 3}},
       arg_error("dest", "invalid type: integer `3`, expected a string")},
      {{{"scanId", 9}, {"fileIds", Json::array()}, {"dest", "/x"}}, "That scan is no longer open."},
  };
  for (const auto& [args, expected] : cases) {
    const Answer answer = app.call("recover_files", args);
    EXPECT_FALSE(answer.ok) << args.dump();
    EXPECT_EQ(answer.text, expected) << args.dump();
  }
}

TEST(RecoverFiles, CopiesRemembersAndRecords) {
  TestApp app;
  card_scan(app);
  EXPECT_EQ(app.call("past_recoveries").text, "[]");
  const auto dest = app.home.path() / "Pictures" / "Recovered from Card";

  const Answer answer =
      app.call("recover_files", {{"scanId", 1}, {"fileIds", {42, 7}}, {"dest", dest.string()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  Json reply = Json::parse(answer.text);
  // elapsed_ms changes from run to run, so it is zeroed before the whole reply is compared as
  // text.
  reply["elapsed_ms"] = 0;
  EXPECT_EQ(reply.dump(), R"({"dest":")" + dest.string() +
                              R"(","display":"Pictures › Recovered from Card","recovered":1,)"
                              R"("intact":1,"damaged":0,"unchecked":0,"failed":0,"bytes":6,)"
                              R"("elapsed_ms":0,"recovered_ids":[42],"dest_failed":0,)"
                              R"("dest_error":null})");

  // The photo has an original folder, so DCIM is recreated beneath dest.
  const auto copy = dest / "DCIM" / "IMG_0001.JPG";
  std::ifstream in(copy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello!");
  // The enhancer receives, under scan id 1, the path each recovered file was copied to.
  EXPECT_EQ(app.enhancer->recovered_paths(1),
            (std::map<std::uint64_t, std::string>{{42, copy.string()}}));

  Json history = Json::parse(app.call("past_recoveries").text);
  ASSERT_EQ(history.size(), 1u);
  // at is a timestamp, so it is zeroed. files and bytes count only the one recovered photo.
  history[0]["at"] = 0;
  EXPECT_EQ(history.dump(), R"([{"at":0,"source":"Card","files":1,"bytes":6,"damaged":0,"dest":")" +
                                dest.string() + R"("}])");

  // Progress went out before the file and at the end.
  std::vector<std::string> progress;
  for (const testing::RecordedEvent& e : app.events->events()) {
    if (e.name == "recover-progress") progress.push_back(e.payload);
  }
  // The first event names the file about to be copied. The last one has done equal to total and an
  // empty name.
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":0,"total":1,"name":"IMG_0001.JPG"})",
                                                R"({"done":1,"total":1,"name":""})"}));
}

TEST(RecoverFiles, TheDriveBeingScannedIsRefused) {
  TestApp app;
  // The scan records its device as mmcblk0, the same name that the destination lookup returns
  // below.
  card_scan(app, "mmcblk0");
  const auto dest = app.home.path() / "card" / "Recovered";
  // The card is one of the disks beneath the chosen folder's file system.
  app.handle.drives.disks_for_path = [](std::string_view) {
    return std::vector<std::string>{"sda", "mmcblk0"};
  };
  const Answer answer =
      app.call("recover_files", {{"scanId", 1}, {"fileIds", {42}}, {"dest", dest.string()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text,
            "Choose a folder on a different drive. Saving to the drive you are recovering from "
            "can overwrite the files you want back.");
  // The refusal comes before any copy: no folder is made and no history entry is added.
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_EQ(app.call("past_recoveries").text, "[]");
}

}  // namespace
}  // namespace tsn
