// enhance_start as the interface calls it: the arguments in their order, the settings in both
// of their forms, the checks made before a job exists, and the job's one ending.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/enhance_jobs.h"
#include "engine/source.h"
#include "imaging/jpeg_encode.h"
#include "test_app.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// Builds the exact text the command answers with when an argument cannot be read: the key in
// backticks, the command name, then the reader's reason. For example, arg_error("scanId", "x")
// gives "invalid args `scanId` for command `enhance_start`: x".
std::string arg_error(std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) +
         "` for command `enhance_start`: " + std::string(reason);
}

// Every problem inside the settings value is reported under the single key `settings`, whatever
// field or element caused it.
std::string settings_error(std::string_view reason) {
  return arg_error("settings", reason);
}

// Registers a scan holding one intact photo, id 42 named IMG_0001.JPG, which later tests name in
// fileIds. The tests pass nullopt for bsd where the scan has no drive name to guard. The scan is
// inserted under scans_mutex because the command handlers read the same map.
std::shared_ptr<Scan> add_scan(TestApp& app, std::uint32_t id, std::optional<std::string> bsd) {
  auto scan = std::make_shared<Scan>(id, "Card", std::move(bsd), SteadyClock::now());
  FoundFile photo;
  photo.id = 42;
  photo.name = "IMG_0001.JPG";
  photo.kind = FileKind::Photo;
  photo.condition = Condition::Intact;
  scan->store_found(photo);
  std::lock_guard lock(app.state.scans_mutex);
  app.state.scans.emplace(id, scan);
  return scan;
}

// The keys are read in the order scanId, fileIds, settings, and only the first failure is
// reported. For example, fileIds holding -1 fails even though the settings beside it are valid.
// Scan 9 is never added, so any fully readable case ends at the scan look-up. Unknown settings
// fields such as `other` are accepted, and the array form fails only past four elements.
TEST(EnhanceStart, ArgumentsAreReadInOrderAndSettingsAsTheReaderNamesThem) {
  TestApp app;
  // One empty array serves both as an empty fileIds list and as an empty ops list.
  const Json ids = Json::array();
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), arg_error("scanId", "command enhance_start missing required key scanId")},
      {{{"scanId", 9}}, arg_error("fileIds", "command enhance_start missing required key fileIds")},
      {{{"scanId", 9}, {"fileIds", {1, -1}}, {"settings", {{"ops", ids}}}},
       arg_error("fileIds", "invalid value: integer `-1`, expected u64")},
      {{{"scanId", 9}, {"fileIds", {1.5}}, {"settings", {{"ops", ids}}}},
       arg_error("fileIds", "invalid type: floating point `1.5`, expected u64")},
      {{{"scanId", 9}, {"fileIds", ids}},
       arg_error("settings", "command enhance_start missing required key settings")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", 3}},
       settings_error("invalid type: integer `3`, expected struct Settings")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", nullptr}},
       settings_error("invalid type: null, expected struct Settings")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", Json::array()}},
       settings_error("invalid length 0, expected struct Settings with 4 elements")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {ids, 2, "standard", nullptr, 5}}},
       settings_error("invalid length 5, expected fewer elements in array")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", Json::object()}},
       settings_error("missing field `ops`")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"scale", 2}}}},
       settings_error("missing field `ops`")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", "upscale"}}}},
       settings_error(R"(invalid type: string "upscale", expected a sequence)")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", {"sharpen"}}}}},
       settings_error("unknown variant `sharpen`, expected one of `upscale`, `autofix`, `crop`, "
                      "`restore`")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", {3}}}}},
       settings_error("invalid type: integer `3`, expected string or map")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", {{{"crop", 1}}}}}}},
       settings_error("invalid type: integer `1`, expected unit variant")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", ids}, {"strength", "soft"}}}},
       settings_error("unknown variant `soft`, expected one of `gentle`, `standard`, `strong`")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", ids}, {"scale", -1}}}},
       settings_error("invalid value: integer `-1`, expected u32")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", ids}, {"scale", 4294967296}}}},
       settings_error("invalid value: integer `4294967296`, expected u32")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", ids}, {"scale", 2.5}}}},
       settings_error("invalid type: floating point `2.5`, expected u32")},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", ids}, {"folder", 3}}}},
       settings_error("invalid type: integer `3`, expected a string")},
      // Readable settings reach the scan look-up, which comes before the refusal of restore.
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", {"restore"}}}}},
       "That scan is no longer open."},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{{{"upscale", nullptr}}}, 4, "strong"}}},
       "That scan is no longer open."},
      {{{"scanId", 9}, {"fileIds", ids}, {"settings", {{"ops", ids}, {"other", 1}}}},
       "That scan is no longer open."},
  };
  // A single app serves every case, since none of them gets far enough to start a job.
  for (const auto& [args, expected] : cases) {
    const Answer answer = app.call("enhance_start", args);
    EXPECT_FALSE(answer.ok) << args.dump();
    EXPECT_EQ(answer.text, expected) << args.dump();
  }
}

// The object form and the one-element array form give the same result: only ops is set, scale
// defaults to 2, strength to standard, and there is no folder.
TEST(EnhanceStart, SettingsTakeTheirDefaultsInBothForms) {
  for (const Json& value : {Json{{"ops", {"upscale"}}}, Json::array({Json::array({"upscale"})})}) {
    // The second argument lists keys the strict reader saw more than once; an empty list means
    // none were repeated.
    auto settings = parse_enhance_settings(value, {});
    ASSERT_TRUE(settings) << value.dump();
    EXPECT_EQ(settings.value().ops, std::vector<Op>{Op::Upscale});
    EXPECT_EQ(settings.value().scale, 2u);
    EXPECT_EQ(settings.value().strength, Strength::Standard);
    EXPECT_FALSE(settings.value().folder.has_value());
  }
  // In the array form the elements are ops, scale, strength and folder, in that order. Ops keep
  // their order and may repeat, as crop does here.
  auto full = parse_enhance_settings(
      Json::array({Json::array({"crop", "autofix", "crop"}), 4, "gentle", "/tmp/out"}), {});
  ASSERT_TRUE(full);
  EXPECT_EQ(full.value().ops, (std::vector<Op>{Op::Crop, Op::Autofix, Op::Crop}));
  EXPECT_EQ(full.value().scale, 4u);
  EXPECT_EQ(full.value().strength, Strength::Gentle);
  EXPECT_EQ(full.value().folder, "/tmp/out");
  // A repeated ops key reported by the reader is refused as a duplicate field, even though the
  // value itself would parse.
  const std::vector<strict_json::RepeatedKey> twice = {{{}, "ops"}};
  auto repeated = parse_enhance_settings(Json{{"ops", Json::array()}}, twice);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `ops`");
}

// Restore is refused with kRestoreNotYet even when listed after a valid op. The refusal comes
// before the folder is created, so the folder must not exist afterwards.
TEST(EnhanceStart, RestoreIsRefusedBeforeAnyFolderIsMade) {
  TestApp app;
  add_scan(app, 1, std::nullopt);
  const fs::path folder = app.home.path() / "Enhanced";
  const Answer answer = app.call(
      "enhance_start", {{"scanId", 1},
                        {"fileIds", {42}},
                        {"settings", {{"ops", {"upscale", "restore"}}, {"folder", folder}}}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, kRestoreNotYet);
  EXPECT_FALSE(fs::exists(folder));
}

// Nothing may be made on the drive being read: the drive is judged through the nearest folder
// that exists, before any folder is created.
TEST(EnhanceStart, AFolderOnTheScannedDriveIsRefusedAndLeavesNothing) {
  // The scan reads from mmcblk0, so a folder judged to be on that drive must be refused.
  TestApp app;
  add_scan(app, 1, "mmcblk0");
  const fs::path card = app.home.path() / "card";
  fs::create_directories(card);
  std::vector<std::string> asked;
  // The stub reports mmcblk0 for any path under card and sda for everything else, recording each
  // path it is asked about.
  app.handle.drives.disks_for_path = [&](std::string_view path) {
    asked.emplace_back(path);
    return path.rfind(card.string(), 0) == 0 ? std::vector<std::string>{"mmcblk0"}
                                             : std::vector<std::string>{"sda"};
  };
  // Neither Enhanced nor today exists yet, so the nearest existing folder is card itself.
  const fs::path folder = card / "Enhanced" / "today";
  const Answer refused = app.call(
      "enhance_start",
      {{"scanId", 1}, {"fileIds", {42}}, {"settings", {{"ops", {"autofix"}}, {"folder", folder}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            "Choose a folder on a different drive. Saving to the drive you are recovering from "
            "can overwrite the files you want back.");
  EXPECT_FALSE(fs::exists(card / "Enhanced"));
  // The drive was asked about exactly once, and only about card, the nearest folder that exists,
  // never about the path that was not yet made.
  EXPECT_EQ(asked, std::vector<std::string>{card.string()});
  // A refused request leaves no job running for the scan.
  EXPECT_FALSE(app.enhancer->job_running(1));

  // Another drive is fine, and the folder is made with its parents.
  const fs::path elsewhere = app.home.path() / "Pictures" / "Enhanced";
  // An empty fileIds list is accepted here. Neither Pictures nor Enhanced exists, so both have to
  // be created.
  const Answer started =
      app.call("enhance_start", {{"scanId", 1},
                                 {"fileIds", Json::array()},
                                 {"settings", {{"ops", {"autofix"}}, {"folder", elsewhere}}}});
  EXPECT_TRUE(started.ok) << started.text;
  EXPECT_TRUE(fs::is_directory(elsewhere));
}

// With no drive name on the scan, the folder is accepted whatever disk the stub reports for it.
TEST(EnhanceStart, ADiskImageScanTakesAnyFolder) {
  TestApp app;
  add_scan(app, 1, std::nullopt);
  app.handle.drives.disks_for_path = [](std::string_view) {
    return std::vector<std::string>{"loop0"};
  };
  const fs::path folder = app.home.path() / "a" / "b";
  const Answer answer =
      app.call("enhance_start", {{"scanId", 1},
                                 {"fileIds", Json::array()},
                                 {"settings", {{"ops", Json::array()}, {"folder", folder}}}});
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_TRUE(fs::is_directory(folder));
}

// Files 7 and 8 are unknown to the scan, which holds only 42. Both jobs still finish once with
// every count at zero, and their ids are numbered 1 then 2 in order of starting.
TEST(EnhanceStart, AJobOfNoKnownPhotosStillEndsOnceAndIdsGrow) {
  TestApp app;
  add_scan(app, 1, std::nullopt);
  const Answer first = app.call(
      "enhance_start", {{"scanId", 1}, {"fileIds", {7, 8}}, {"settings", {{"ops", {"upscale"}}}}});
  const Answer second = app.call(
      "enhance_start", {{"scanId", 1}, {"fileIds", Json::array()}, {"settings", {Json::array()}}});
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(first.text, "1");
  EXPECT_EQ(second.text, "2");
  // Waits for two finish events and sorts them, because the two jobs may end in either order.
  auto finished = app.events->wait_for("enhance-finished", 2);
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::string>{
                          R"({"job":1,"enhanced":0,"skipped":0,"failed":0,"stopped":false})",
                          R"({"job":2,"enhanced":0,"skipped":0,"failed":0,"stopped":false})"}));
  // Asks for no progress events and expects none, because unknown files produce no progress.
  EXPECT_TRUE(app.events->wait_for("enhance-progress", 0).empty());
}

// The photo is known to the scan but was never recovered: one event says so, and the job counts
// it as failed.
TEST(EnhanceStart, APhotoNeverRecoveredFailsWithOneEvent) {
  // Photo 42 is known to the scan but was never given a recovered copy through remember_recovered.
  TestApp app;
  add_scan(app, 1, std::nullopt);
  const Answer answer = app.call(
      "enhance_start", {{"scanId", 1}, {"fileIds", {42}}, {"settings", {{"ops", {"autofix"}}}}});
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto finished = app.events->wait_for("enhance-finished", 1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], R"({"job":1,"enhanced":0,"skipped":0,"failed":1,"stopped":false})");
  // Exactly one progress event is sent for the photo, in the failed state, carrying the reason
  // shown to the user.
  EXPECT_EQ(app.events->wait_for("enhance-progress", 1),
            std::vector<std::string>{
                R"({"job":1,"file_id":42,"index":0,"total":1,"state":"failed","cols":6,"rows":4,)"
                R"("tiles_done":0,"tile":null,"ai_redrawn":false,)"
                R"("reason":"Recover this photo first."})"});
}

// A drive that counts every read made of it.
class CountingSource final : public Source {
 public:
  // Reports a one-mebibyte drive, so reads of it look possible.
  std::uint64_t size() const override { return 1 << 20; }
  // Each call counts one read and fills the buffer with zeros, so any access to the drive during a
  // job shows up in the count.
  Result<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t> buf) const override {
    reads.fetch_add(1);
    std::fill(buf.begin(), buf.end(), 0);
    return buf.size();
  }
  // The counter is mutable so the const read_at can change it, and atomic because the job may read
  // from another thread.
  mutable std::atomic<int> reads{0};
};

TEST(EnhanceStart, AJobReadsTheRecoveredCopyAndNeverTheDrive) {
  TestApp app;
  // The scan is tied to mmcblk0 and then given the counting drive as its source.
  auto scan = add_scan(app, 1, "mmcblk0");
  auto drive = std::make_shared<CountingSource>();
  scan->set_source(drive);
  // A blank 32x24 picture encoded as JPEG gives the job a real recovered copy to decode.
  auto picture = Image::blank(32, 24, PixelLayout::Rgb, SampleDepth::U8);
  ASSERT_TRUE(picture);
  const auto jpeg = encode_jpeg(picture.value());
  ASSERT_TRUE(jpeg);
  const fs::path copy = app.home.path() / "IMG_0001.JPG";
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.value().data()),
             static_cast<std::streamsize>(jpeg.value().size()));
  // Links scan 1's file 42 to the copy on disk, which is what the job reads instead of the drive.
  app.enhancer->remember_recovered(1, 42, copy.string());

  const Answer answer = app.call(
      "enhance_start", {{"scanId", 1}, {"fileIds", {42}}, {"settings", {{"ops", {"autofix"}}}}});
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto finished = app.events->wait_for("enhance-finished", 1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], R"({"job":1,"enhanced":1,"skipped":0,"failed":0,"stopped":false})");
  // With no folder set, the output goes beside the copy, named after its stem with "
  // (enhanced).jpg" appended.
  EXPECT_TRUE(fs::exists(app.home.path() / "IMG_0001 (enhanced).jpg"));
  // Zero reads confirms the job never touched the scan's source.
  EXPECT_EQ(drive->reads.load(), 0);
}

}  // namespace
}  // namespace tsn
