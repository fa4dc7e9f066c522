/*
 * Tests the scan registry: reading a scan target from parsed JSON in object or array form,
 * deriving a display name from a target, numbering scans and toggling their pause and stop flags
 * through the shared `AppState`, and indexing found files by id. For found files, a lookup by id
 * returns the latest record stored under that id, while the snapshot keeps every stored record in
 * the order it was stored. Parsing happens in two steps: `strict_json` first lists repeated keys,
 * then `parse_scan_target` decides whether a repeat is an error.
 */
#include "app/json/strict_json.h"
#include "app/scan/scan_commands.h"

#include <gtest/gtest.h>

#include <map>

#include "app/scan/tests/test_support.h"

namespace tsn {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

TEST(Registry, TargetReaderTable) {
  struct Case {
    const char* text;
    std::optional<ScanTarget> target;
    const char* complaint;
  };
  // Expected targets, built in the order type, bsd, name, path; a device leaves path empty and an
  // image leaves bsd and name empty.
  const ScanTarget device{ScanTarget::Type::Device, "sdb", "SD card", ""};
  const ScanTarget image{ScanTarget::Type::Image, "", "", "/home/a/card.dmg"};
  // Object keys may come in any order and unknown keys are ignored. Arrays are read by position
  // after the tag, so the reported length excludes the tag: `["device","sdb"]` has 1 element where
  // 2 are needed.
  const Case cases[] = {
      {R"({"type":"device","bsd":"sdb","name":"SD card"})", device, ""},
      {R"({"name":"SD card","extra":1,"bsd":"sdb","type":"device"})", device, ""},
      {R"(["device","sdb","SD card"])", device, ""},
      {R"({"type":"image","path":"/home/a/card.dmg"})", image, ""},
      {R"(["image","/home/a/card.dmg"])", image, ""},
      {R"({"type":"device","name":"SD card"})", std::nullopt, "missing field `bsd`"},
      {R"({"bsd":"sdb"})", std::nullopt, "missing field `type`"},
      {R"({"type":"disk","path":"x"})", std::nullopt,
       "unknown variant `disk`, expected `device` or `image`"},
      {R"({"type":"image","path":4})", std::nullopt,
       "invalid type: integer `4`, expected a string"},
      {R"("image")", std::nullopt,
       "invalid type: string \"image\", expected internally tagged enum ScanTarget"},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum ScanTarget"},
      {R"(["image"])", std::nullopt,
       "invalid length 0, expected struct variant ScanTarget::Image with 1 elements"},
      {R"(["device","sdb"])", std::nullopt,
       "invalid length 1, expected struct variant ScanTarget::Device with 2 elements"},
      // The tag and the variant's own fields may appear once; everything else is ignored,
      // its repeats too.
      {R"({"type":"image","type":"image","path":"/home/a/card.dmg"})", std::nullopt,
       "duplicate field `type`"},
      {R"({"type":"device","bsd":"sdb","name":"SD card","bsd":"sda"})", std::nullopt,
       "duplicate field `bsd`"},
      {R"({"path":"/","type":"image","path":"/home/a/card.dmg"})", std::nullopt,
       "duplicate field `path`"},
      {R"({"type":"device","bsd":"sdb","name":"SD card","path":"a","path":"b"})", device, ""},
      {R"({"type":"image","path":"/home/a/card.dmg","note":1,"note":{"a":1,"a":2}})", image, ""},
  };
  for (const auto& c : cases) {
    // Read as the shell reads a page's arguments: repeated keys are listed, not collapsed.
    strict_json::Json value;
    std::vector<strict_json::RepeatedKey> repeated;
    std::string error;
    // Parsing succeeds even with duplicate keys; only `parse_scan_target` turns a listed repeat
    // into an error.
    ASSERT_TRUE(strict_json::parse_listing_repeats(c.text, value, repeated, error)) << c.text;
    auto parsed = parse_scan_target(value, repeated);
    // A case with a target must parse to exactly that value; a case without one must fail with
    // exactly the listed message.
    if (c.target) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed.value(), *c.target) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.complaint) << c.text;
    }
  }
}

TEST(Registry, DisplayNames) {
  // An image's name is its last path component with the final extension removed, so
  // `backup.tar.gz` gives `backup.tar`. A leading-dot name is kept whole, and a trailing slash is
  // skipped. `/`, an empty path and `..` fall back to "Disk image".
  const std::pair<const char*, const char*> images[] = {
      {"/x/card.dmg", "card"},   {"backup.tar.gz", "backup.tar"},
      {"/x/.hidden", ".hidden"}, {"/", "Disk image"},
      {"", "Disk image"},        {"/x/cards/", "cards"},
      {"/x/..", "Disk image"},
  };
  for (auto [path, name] : images) {
    EXPECT_EQ(scan_display_name({ScanTarget::Type::Image, "", "", path}), name) << path;
  }
  // A device uses its name verbatim, inner double space included.
  EXPECT_EQ(scan_display_name({ScanTarget::Type::Device, "sdb1", "Kingston  Card", ""}),
            "Kingston  Card");
}

TEST(Registry, IdsCountFromOneAndFlagsFollowTheCommands) {
  AppState state;
  auto events = std::make_shared<RecordingEmitter>();
  AppHandle app;
  app.events = events;
  // Fails at once: its thread ends with an error event, and the id is used all the same.
  EXPECT_EQ(start_scan(state, app, {ScanTarget::Type::Image, "", "", "/nonexistent/a.img"}), 1u);
  // A failed parse touches no state, so the next scan still gets id 2.
  auto bad = parse_scan_target(json::parse(R"({"type":"device","name":"x"})"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(start_scan(state, app, {ScanTarget::Type::Image, "", "", "/nonexistent/b.img"}), 2u);
  // Waits for both scans' threads to report, at least two events in total.
  ASSERT_TRUE(events->wait_until([](const auto& e) { return e.size() >= 2; }));

  auto scan = find_scan(state, 1);
  ASSERT_TRUE(scan.ok());
  // The name comes from the display-name rule: `/nonexistent/a.img` gives "a".
  EXPECT_EQ(scan.value()->name, "a");
  // The scan whose start failed has no source and no found files.
  EXPECT_FALSE(scan.value()->source());
  EXPECT_FALSE(scan.value()->found_file(1));

  EXPECT_TRUE(set_paused(state, 1, true).ok());
  EXPECT_TRUE(scan.value()->paused);
  // Stopping clears the pause flag.
  EXPECT_TRUE(stop_scan(state, 1).ok());
  EXPECT_TRUE(scan.value()->stopped);
  EXPECT_FALSE(scan.value()->paused);
  // Pausing a stopped scan still reports success, and the scan stays stopped.
  EXPECT_TRUE(set_paused(state, 1, true).ok());
  EXPECT_TRUE(scan.value()->stopped);

  // Id 0 is never issued and id 3 has not been issued yet; all three calls reject both with the
  // same message.
  for (std::uint32_t id : {0u, 3u}) {
    EXPECT_EQ(set_paused(state, id, true).error(), "That scan is no longer open.");
    EXPECT_EQ(stop_scan(state, id).error(), "That scan is no longer open.");
    EXPECT_EQ(find_scan(state, id).error(), "That scan is no longer open.");
  }
}

TEST(Registry, LaterRecordOfAnIdTakesOverItsIndexEntry) {
  Scan scan(1, "card", std::nullopt, SteadyClock::now());
  FoundFile a;
  a.id = 5;
  a.name = "first";
  FoundFile b = a;
  b.name = "second";
  // Both records share id 5: the lookup returns the later one, but the snapshot holds both.
  scan.store_found(a);
  scan.store_found(b);
  EXPECT_EQ(scan.found_file(5)->name, "second");
  EXPECT_EQ(scan.files_snapshot().size(), 2u);
  // Only the latest record for id 5 is marked, at snapshot index 1. The unknown id 99 changes
  // nothing.
  scan.set_condition(5, Condition::Intact);
  scan.set_condition(99, Condition::Damaged);
  EXPECT_EQ(scan.files_snapshot()[0].condition, Condition::Unchecked);
  EXPECT_EQ(scan.files_snapshot()[1].condition, Condition::Intact);

  Volume first;
  first.serial = 1;
  Volume second;
  second.serial = 2;
  // Only the first volume is kept; the second call is ignored.
  scan.remember_first_volume(first);
  scan.remember_first_volume(second);
  EXPECT_EQ(scan.volume()->serial, 1u);
}

// Ids as a scan meets them: numbered in order across several thousand records, repeated, and
// far beyond the number of records as a session from elsewhere may hold them, some of them met
// again once the records have caught up. Each id finds its latest record.
TEST(Registry, EveryIdFindsItsLatestRecord) {
  // 0 and a repeated 5 come first, then ids 1 to 10,000 in order. Sparse ids up to `UINT64_MAX`
  // follow, then 10,001 to 26,000, then repeats of ids already seen. That is 26,011 records in
  // all.
  std::vector<std::uint64_t> ids = {0, 5, 5};
  for (std::uint64_t id = 1; id <= 10'000; ++id) ids.push_back(id);
  for (std::uint64_t id :
       std::initializer_list<std::uint64_t>{UINT64_MAX, 1ull << 63, 30'000, 50'000, 7}) {
    ids.push_back(id);
  }
  for (std::uint64_t id = 10'001; id <= 26'000; ++id) ids.push_back(id);
  for (std::uint64_t id : std::initializer_list<std::uint64_t>{50'000, UINT64_MAX, 9'999}) {
    ids.push_back(id);
  }

  Scan scan(1, "card", std::nullopt, SteadyClock::now());
  // Reference map: each id's name from the last record stored with it.
  std::map<std::uint64_t, std::string> latest;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    FoundFile f;
    f.id = ids[i];
    // The name is the record's position, so snapshot order can be checked against `ids`.
    f.name = std::to_string(i);
    latest[f.id] = f.name;
    scan.store_found(std::move(f));
  }
  for (const auto& [id, name] : latest) {
    const auto f = scan.found_file(id);
    ASSERT_TRUE(f) << id;
    EXPECT_EQ(f->name, name) << id;
  }
  for (std::uint64_t unknown :
       std::initializer_list<std::uint64_t>{26'001, 40'000, 1ull << 40, UINT64_MAX - 1}) {
    EXPECT_FALSE(scan.found_file(unknown)) << unknown;
  }
  scan.set_condition(30'000, Condition::Damaged);
  const auto files = scan.files_snapshot();
  // The snapshot holds every record, repeats included, in storage order.
  ASSERT_EQ(files.size(), ids.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(files[i].name, std::to_string(i));
    // Id 30,000 occurs once, so exactly one record is damaged.
    EXPECT_EQ(files[i].condition == Condition::Damaged, files[i].id == 30'000) << i;
  }
}

}  // namespace
}  // namespace tsn
