// Recovery to a folder: a whole FAT32 card scanned and recovered (its layout, names, damaged
// and carved files, numbered names, counters, events and history, each live copy equal to its
// original as another FAT reader extracts it), the rules of one copy on small in-memory
// sources and on worn cards whose sectors do not all read, and the refusal of a destination on the
// drive being scanned.
#include "app/scan/recovery.h"
#include "app/scan/scan_commands.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/scan/history.h"
#include "app/scan/internal/runner.h"
#include "app/scan/tests/full_disk.h"
#include "app/scan/tests/test_support.h"
#include "app/scan/tests/worn_card.h"
#include "base/fd.h"
#include "base/io_error.h"
#include "engine/scan.h"
#include "engine/unreadable_sectors.h"
#include "testing/loop_device.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingEmitter;
using testing::TempDir;

std::string file_bytes(const fs::path& p) {
  return testing::read_text(p);
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

std::vector<json> progress_of(const std::vector<testing::RecordedEvent>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.name == "recover-progress") out.push_back(e.json());
  }
  return out;
}

// --- a whole card ---

class CardRecovery : public ::testing::Test {
 protected:
  // The card, with one photo's second half wiped so that it reads as damaged.
  static void SetUpTestSuite() {
    fixtures_ = new TempDir;
    const fs::path pristine = fixtures_->path() / "pristine.img";
    ASSERT_TRUE(testing::copy_of_card(pristine.string()));
    fs::create_directories(fixtures_->path() / "cards");
    fs::copy_file(pristine, card());

    auto opened = open_file_source(pristine.string());
    ASSERT_TRUE(opened);
    SharedSource source = std::move(opened).value();
    ScanFlag stop{false}, pause{false};
    std::optional<FoundFile> victim;
    ScanPlan plan;
    plan.deep = false;
    ASSERT_TRUE(scan_source(source, plan, stop, pause, [&](ScanEvent e) {
      if (auto* found = std::get_if<scan_event::Found>(&e)) {
        if (found->file.name == "IMG_0003.JPG") victim = found->file;
      }
    }));
    ASSERT_TRUE(victim);
    std::fstream out(card(), std::ios::in | std::ios::out | std::ios::binary);
    std::uint64_t at = 0;
    for (const Extent& extent : victim->extents) {
      for (std::uint64_t i = 0; i < extent.len && at < victim->size; ++i, ++at) {
        if (at < victim->size / 2) continue;
        out.seekp(static_cast<std::streamoff>(extent.offset + i));
        out.put('\0');
      }
    }
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    events = testing::record_events(app, data, cache);
    app.image_tool = {TSN_IMGTOOL_PATH, testing::kHangLimit};
  }

  static fs::path card() { return fixtures_->path() / "cards" / "card.img"; }

  // The file as a FAT reader of its own extracts it from the card.
  std::string original(const FoundFile& f) {
    std::string inside = "::";
    for (const auto& folder : f.folder.names()) inside += folder + "/";
    inside += f.name;
    const fs::path out = work.path() / ("original-" + std::to_string(f.id));
    EXPECT_TRUE(testing::run_command(
        {"env", "LC_ALL=C.UTF-8", "mcopy", "-n", "-i", card().string(), inside, out.string()}))
        << inside;
    return file_bytes(out);
  }

  std::shared_ptr<Scan> scan_card() {
    const std::uint32_t id = start_scan(state, app, {ScanTarget::Type::Image, "", "", card()});
    EXPECT_TRUE(events->wait_for_final());
    return find_scan(state, id).value();
  }

  static TempDir* fixtures_;
  TempDir data, cache, work;
  std::shared_ptr<RecordingEmitter> events;
  AppHandle app;
  AppState state;
  std::shared_ptr<Enhancer> enhancer = std::make_shared<Enhancer>();
};

TempDir* CardRecovery::fixtures_ = nullptr;

TEST_F(CardRecovery, EveryFoundFileLandsInItsPlace) {
  auto scan = scan_card();
  const auto files = scan->files_snapshot();
  std::vector<std::uint64_t> ids;
  for (const auto& f : files) ids.push_back(f.id);
  const fs::path dest = work.path() / "Recovered" / "from card";
  const std::size_t events_before = events->events().size();

  auto result =
      recover_files(state, app, enhancer, scan->id, ids, dest.string(), default_recovery_hooks());
  ASSERT_TRUE(result) << result.error();
  const RecoveryResult& r = result.value();

  // Counters.
  EXPECT_EQ(r.dest, dest.string());
  EXPECT_EQ(r.recovered, files.size());
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.recovered_ids, ids);
  EXPECT_EQ(r.intact + r.damaged + r.unchecked, r.recovered);
  EXPECT_GE(r.damaged, 1u);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;
  EXPECT_EQ(r.bytes, bytes);

  // The layout: original folders with names kept, the damaged photo apart, carved files in
  // their own folder, and nothing else.
  const auto written = files_under(dest);
  for (const std::string expected :
       {"DCIM/100PHOTO/IMG_0001.JPG", "DCIM/100PHOTO/IMG_0002.JPG",
        "DCIM/100PHOTO/Caf\u00e9 cr\u00e8me.jpg", "DCIM/100PHOTO/\u5199\u771f.png",
        "DCIM/100PHOTO/Holiday at the sea.jpg", "DCIM/101CANON/IMG_0100.JPG",
        "Old trip/Beach day.jpg", "Notes/part-a.txt", "notes.txt",
        "Needs Checking/DCIM/100PHOTO/IMG_0003.JPG", "Found by deep scan/Recovered 00001.png",
        "Found by deep scan/Recovered 00002.jpg"}) {
    EXPECT_TRUE(written.count(expected)) << expected;
  }
  EXPECT_FALSE(written.count("DCIM/100PHOTO/IMG_0003.JPG"));
  EXPECT_EQ(written.size(), files.size());

  // Each copy is known to photo enhancement, and each live, intact file is byte for byte the
  // one on the card.
  const auto paths = enhancer->recovered_paths(scan->id);
  EXPECT_EQ(paths.size(), files.size());
  std::size_t compared = 0;
  for (const auto& f : scan->files_snapshot()) {
    ASSERT_TRUE(paths.count(f.id)) << f.name;
    const fs::path copy = paths.at(f.id);
    EXPECT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(fs::file_size(copy), f.size) << f.name;
    if (f.found_by == FoundBy::QuickScan && !f.deleted && f.condition == Condition::Intact) {
      EXPECT_EQ(file_bytes(copy), original(f)) << f.name;
      ++compared;
    }
  }
  EXPECT_GE(compared, 5u);

  // recover-progress before each file with its name, then once more at the end.
  const auto progress = progress_of(events->events());
  ASSERT_EQ(progress.size(), files.size() + 1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(progress[i], (json{{"done", i}, {"total", files.size()}, {"name", files[i].name}}));
  }
  EXPECT_EQ(progress.back(), (json{{"done", files.size()}, {"total", files.size()}, {"name", ""}}));
  for (std::size_t i = events_before; i < events->events().size(); ++i) {
    EXPECT_EQ(events->events()[i].name, "recover-progress");
  }

  // One history entry.
  const auto history = load_past_recoveries(app);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].source, "card");
  EXPECT_EQ(history[0].files, r.recovered);
  EXPECT_EQ(history[0].bytes, r.bytes);
  EXPECT_EQ(history[0].damaged, r.damaged);
  EXPECT_EQ(history[0].dest, dest.string());
  EXPECT_NEAR(static_cast<double>(history[0].at),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              60.0);

  // The same files again into the same folder: nothing is overwritten, every copy is numbered,
  // and photo enhancement now knows the newer copies.
  auto again =
      recover_files(state, app, enhancer, scan->id, ids, dest.string(), default_recovery_hooks());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().recovered, files.size());
  const auto both = files_under(dest);
  EXPECT_EQ(both.size(), 2 * files.size());
  EXPECT_TRUE(both.count("DCIM/100PHOTO/IMG_0001 (2).JPG"));
  EXPECT_TRUE(both.count("Needs Checking/DCIM/100PHOTO/IMG_0003 (2).JPG"));
  EXPECT_TRUE(both.count("Found by deep scan/Recovered 00001 (2).png"));
  for (const auto& [id, path] : enhancer->recovered_paths(scan->id)) {
    EXPECT_NE(fs::path(path).stem().string().find(" (2)"), std::string::npos) << path;
    EXPECT_EQ(file_bytes(path), file_bytes(paths.at(id)));
  }
  EXPECT_EQ(load_past_recoveries(app).size(), 2u);
}

// --- one copy at a time, on sources in memory ---

FoundFile record(std::uint64_t id, std::string name, std::uint64_t size,
                 std::vector<Extent> extents, Condition condition = Condition::Intact) {
  FoundFile f;
  f.id = id;
  f.name = std::move(name);
  f.has_original_folder = true;
  f.size = size;
  f.extents = std::move(extents);
  f.condition = condition;
  f.ext = extension_of(f.name);
  f.kind = category_for_ext(f.ext);
  return f;
}

class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    events = testing::record_events(app, data, cache);
    Bytes bytes(5 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    source_bytes = bytes;
    scan = std::make_shared<Scan>(4, "Card", std::nullopt, SteadyClock::now());
    scan->set_source(std::make_shared<VecSource>(std::move(bytes)));
  }

  TextResult<RecoveryResult> recover(const std::vector<std::uint64_t>& ids,
                                     const RecoveryHooks& hooks = default_recovery_hooks()) {
    return recover_in_background(app, scan, enhancer, ids, dest.string(), hooks);
  }

  // A file of ten bytes found in a folder of the card, and where its copy should land.
  struct Placed {
    std::vector<std::string> folder;
    std::string name;
    std::string written;
  };

  // Stores the files as found files 1, 2, ... and answers their ids and the copies expected.
  std::pair<std::vector<std::uint64_t>, std::set<std::string>> store_placed(
      const std::vector<Placed>& files) {
    std::vector<std::uint64_t> ids;
    std::set<std::string> expected;
    for (std::uint64_t i = 0; i < files.size(); ++i) {
      FoundFile f = record(i + 1, files[i].name, 10, {{100 * i, 10}});
      f.folder = files[i].folder;
      scan->store_found(std::move(f));
      ids.push_back(i + 1);
      expected.insert(files[i].written);
    }
    return {ids, expected};
  }

  std::string source_range(std::uint64_t offset, std::uint64_t len) const {
    return std::string(source_bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       source_bytes.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }

  TempDir data, cache, work;
  fs::path dest = work.path() / "out";
  std::shared_ptr<RecordingEmitter> events;
  AppHandle app;
  std::shared_ptr<Scan> scan;
  std::shared_ptr<Enhancer> enhancer = std::make_shared<Enhancer>();
  Bytes source_bytes;
};

TEST_F(Copies, ATakenNameGetsTheFirstFreeNumber) {
  struct Case {
    std::string found, first, second;
  };
  const std::vector<Case> cases = {
      {"IMG_0001.JPG", "IMG_0001.JPG", "IMG_0001 (2).JPG"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar (2).gz"},
      {".profile", "_profile", "_profile (2)"},
      {"README", "README", "README (2)"},
  };
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < cases.size(); ++i) {
    scan->store_found(record(i + 1, cases[i].found, 10, {{100 * i, 10}}));
    ids.push_back(i + 1);
    ids.push_back(i + 1);  // the same file twice
  }
  auto r = recover(ids);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().recovered, 8u);
  const auto written = files_under(dest);
  for (const auto& [found, first, second] : cases) {
    EXPECT_TRUE(written.count(first)) << first;
    EXPECT_TRUE(written.count(second)) << second;
    EXPECT_EQ(file_bytes(dest / second), file_bytes(dest / first));
  }
  EXPECT_EQ(enhancer->recovered_paths(4).at(1), (dest / "IMG_0001 (2).JPG").string());
}

// A card recovered into a home folder must not plant settings there: no copy and no folder
// made for one is hidden, wherever the dot was on the card.
TEST_F(Copies, NothingRecoveredIsHidden) {
  const auto [ids, expected] = store_placed({
      {{".config", "autostart"}, "x.desktop", "_config/autostart/x.desktop"},
      {{".ssh"}, "authorized_keys", "_ssh/authorized_keys"},
      {{}, ".bashrc", "_bashrc"},
      {{"DCIM", ".thumbnails"}, ".IMG_0001.JPG", "DCIM/_thumbnails/_IMG_0001.JPG"},
      // Only the first dot goes; a name that cleaning leaves with a leading dot loses it too.
      {{}, "..profile", "_.profile"},
      {{}, ". .", "_ "},
      {{}, "..", "_"},
  });
  auto r = recover(ids);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().recovered, ids.size());
  EXPECT_EQ(files_under(dest), expected);
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(Copies, WhenEveryNumberIsTakenOnlyThatFileFails) {
  fs::create_directories(dest);
  std::ofstream(dest / "a.txt");
  for (int k = 2; k <= 9999; ++k) std::ofstream(dest / ("a (" + std::to_string(k) + ").txt"));
  scan->store_found(record(1, "a.txt", 4, {{0, 4}}));
  scan->store_found(record(2, "b.txt", 4, {{4, 4}}));
  auto r = recover({1, 2});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().failed, 1u);
  EXPECT_EQ(r.value().recovered, 1u);
  EXPECT_EQ(r.value().recovered_ids, std::vector<std::uint64_t>{2});
  // The destination refused the name, not the card its bytes.
  EXPECT_EQ(r.value().dest_failed, 1u);
  EXPECT_EQ(r.value().dest_error, "File exists");
  EXPECT_EQ(file_bytes(dest / "b.txt"), source_range(4, 4));
  EXPECT_EQ(fs::file_size(dest / "a.txt"), 0u);
}

TEST_F(Copies, WhatTheExtentsHoldIsWhatIsWritten) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<Extent> extents;
    bool recovered;
    std::optional<std::string> content;  // none: no file is left
  };
  const std::uint64_t mib = 1 << 20;
  const std::uint64_t whole = source_bytes.size();
  const std::vector<Extent> ten_whole(10, Extent{0, whole});
  const std::vector<Case> cases = {
      // Two pieces, cut to the size, across several buffer loads.
      {"split.bin",
       3 * mib + 5,
       {{mib, 2 * mib}, {3 * mib, 2 * mib}},
       true,
       source_range(mib, 2 * mib) + source_range(3 * mib, mib + 5)},
      {"empty.bin", 0, {{0, 100}}, true, ""},
      {"no extents.bin", 100, {}, true, ""},
      // Extents that hold less than the size: a shorter copy, still recovered.
      {"short.bin", 1000, {{10, 300}}, true, source_range(10, 300)},
      // Ten overlapping extents each as long as the source: never more than the source holds,
      // and never more than the size.
      {"ten times.bin", 10 * whole, ten_whole, true, source_range(0, whole)},
      {"cut.bin", 100, ten_whole, true, source_range(0, 100)},
      // Past the end of the source: the file fails and what was written stays.
      {"past end.bin", 3 * mib, {{3 * mib, 3 * mib}}, false, source_range(3 * mib, 2 * mib)},
      // A copy that fails before its first byte leaves no file.
      {"far.jpg", 4096, {{UINT64_MAX - 4095, 4096}}, false, std::nullopt},
      {"at the end.jpg", 4096, {{whole, 4096}}, false, std::nullopt},
  };
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < cases.size(); ++i) {
    scan->store_found(record(i + 1, cases[i].name, cases[i].size, cases[i].extents));
    ids.push_back(i + 1);
  }
  auto r = recover(ids);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().recovered, 6u);
  EXPECT_EQ(r.value().failed, 3u);
  // Those failed on the card's side: nothing is said of the destination.
  EXPECT_EQ(r.value().dest_failed, 0u);
  EXPECT_EQ(r.value().dest_error, std::nullopt);
  EXPECT_EQ(r.value().bytes, 3 * mib + 5 + 0 + 100 + 1000 + 10 * whole + 100);
  for (std::uint64_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path copy = dest / cases[i].name;
    ASSERT_EQ(fs::exists(copy), cases[i].content.has_value());
    if (cases[i].content) {
      ASSERT_EQ(fs::file_size(copy), cases[i].content->size());
      // Not EXPECT_EQ: a failure would print megabytes.
      EXPECT_TRUE(file_bytes(copy) == *cases[i].content);
    }
    EXPECT_EQ(enhancer->recovered_paths(4).count(i + 1), cases[i].recovered ? 1u : 0u);
  }
}

TEST_F(Copies, AnUncheckedFileIsCheckedFirstAndADamagedOneGoesApart) {
  // A photo whose bytes are all zero, found by the deep scan and not yet checked.
  FoundFile photo = record(1, "Recovered 00001.jpg", 4096, {{5 << 20, 0}}, Condition::Unchecked);
  Bytes zeros(8192, 0);
  auto with_zeros = source_bytes;
  with_zeros.insert(with_zeros.end(), zeros.begin(), zeros.end());
  scan->set_source(std::make_shared<VecSource>(std::move(with_zeros)));
  photo.extents = {{5 << 20, 4096}};
  photo.has_original_folder = false;
  photo.found_by = FoundBy::DeepScan;
  scan->store_found(photo);
  FoundFile kept = record(2, "IMG_0001.JPG", 10, {{0, 10}}, Condition::Damaged);
  kept.folder = {"DCIM", "100:PHOTO"};
  scan->store_found(kept);

  auto r = recover({1, 2});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().damaged, 2u);
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Damaged);
  EXPECT_EQ(files_under(dest),
            (std::set<std::string>{"Needs Checking/Found by deep scan/Recovered 00001.jpg",
                                   "Needs Checking/DCIM/100_PHOTO/IMG_0001.JPG"}));
  // No scan-checked comes of it: the checker alone sends those.
  for (const auto& e : events->events()) EXPECT_NE(e.name, "scan-checked");
}

// On a worn card, a file whose copy meets a sector that does not read is still recovered: it is
// checked first and set apart as damaged, and its copy holds every byte of it that reads and
// zeros for the sector that does not. The other files are copied whole, one of them ending right
// before a bad sector.
TEST_F(Copies, OnAWornCardAFileHoldingAnUnreadableSectorIsCopiedWithZerosThere) {
  using testing::BadSector;
  struct Row {
    testing::WornFile file;
    std::string copy;
    Condition condition;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  // Large enough that its bad sector, half way, lies past the copy's first buffer load.
  const Bytes large_photo = testing::worn_photo(2000, 1500, 2);
  ASSERT_GT(large_photo.size() / 2, kCopyBufferBytes + testing::kWornSector);
  ASSERT_LT(large_photo.size() / 2, 2 * kCopyBufferBytes);
  const Case cases[] = {
      {"photos",
       {{{"IMG_0001.JPG", testing::worn_photo(320, 240, 1)},
         "Found by deep scan/IMG_0001.JPG",
         Condition::Intact},
        {{"IMG_0002.JPG", large_photo, BadSector::Inside},
         "Needs Checking/Found by deep scan/IMG_0002.JPG",
         Condition::Damaged},
        {{"IMG_0003.JPG", testing::worn_photo(320, 240, 3), BadSector::JustPast},
         "Found by deep scan/IMG_0003.JPG",
         Condition::Intact}}},
      {"documents and a film",
       {{{"report.docx", testing::worn_document(1), BadSector::Inside},
         "Needs Checking/Found by deep scan/report.docx",
         Condition::Damaged},
        {{"clip.mp4", carve_test::camera_mp4(200'000), BadSector::JustPast},
         "Found by deep scan/clip.mp4",
         Condition::Unchecked},
        {{"notes.docx", testing::worn_document(2)},
         "Found by deep scan/notes.docx",
         Condition::Intact}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testing::WornFile> files;
    for (const Row& row : c.rows) files.push_back(row.file);
    const testing::WornCard card = testing::worn_card(files);
    scan = std::make_shared<Scan>(4, "Card", std::nullopt, SteadyClock::now());
    card.load(*scan);
    dest = work.path() / fmt::format("out {}", ++n);
    std::vector<std::uint64_t> ids;
    for (const FoundFile& f : card.found) ids.push_back(f.id);
    auto r = recover(ids);
    ASSERT_TRUE(r) << r.error();

    std::set<std::string> copies;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const Row& row = c.rows[i];
      SCOPED_TRACE(row.file.name);
      EXPECT_EQ(scan->found_file(i + 1)->condition, row.condition);
      copies.insert(row.copy);
      const Bytes expected = card.copied(i);
      EXPECT_EQ(expected == row.file.bytes, row.file.bad != BadSector::Inside);
      // Not EXPECT_EQ: a failure would print megabytes.
      EXPECT_TRUE(file_bytes(dest / row.copy) == std::string(expected.begin(), expected.end()));
    }
    EXPECT_EQ(files_under(dest), copies);
    EXPECT_EQ(r.value().recovered_ids, ids);
    EXPECT_EQ(r.value().failed, 0u);
    EXPECT_EQ(r.value().damaged, 1u);
  }
}

// Three photos of a worn card, each with 4 KiB that do not read, already checked intact when
// the recovery starts. Wherever the sectors lie (at the start of the copy's second buffer load,
// inside its first, at its last bytes), each copy holds zeros for them and every other byte
// exact, and goes where damaged copies go; the scan and the reply count it recovered and damaged.
TEST_F(Copies, PhotosWithUnreadableSectorsAreRecoveredWithZerosInTheHole) {
  const Bytes large = testing::worn_photo(2000, 1500, 11);
  ASSERT_GT(large.size(), kCopyBufferBytes + 8192);
  std::vector<testing::WornFile> files = {{"IMG_0001.JPG", large},
                                          {"IMG_0002.JPG", testing::worn_photo(640, 480, 12)},
                                          {"IMG_0003.JPG", testing::worn_photo(640, 480, 13)}};
  testing::WornCard card = testing::worn_card(files);
  const auto hole_at = [&](std::size_t i, std::uint64_t into) {
    const std::uint64_t from = card.found[i].extents.front().offset + into;
    card.fail(from, from + 4096);
  };
  hole_at(0, kCopyBufferBytes);
  hole_at(1, card.bytes[1].size() / 2 / 512 * 512);
  hole_at(2, (card.bytes[2].size() - 4096) / 512 * 512);
  for (FoundFile& f : card.found) f.condition = Condition::Intact;
  card.load(*scan);

  auto r = recover({1, 2, 3});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().recovered, 3u);
  EXPECT_EQ(r.value().damaged, 3u);
  EXPECT_EQ(r.value().failed, 0u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const Bytes expected = card.copied(i);
    // The photo's own bytes there were not zeros.
    EXPECT_FALSE(expected == card.bytes[i]);
    const fs::path copy = dest / kNeedsChecking / kFoundByDeepScan / files[i].name;
    EXPECT_TRUE(file_bytes(copy) == std::string(expected.begin(), expected.end()));
    EXPECT_EQ(scan->found_file(i + 1)->condition, Condition::Damaged);
    EXPECT_EQ(enhancer->recovered_paths(4).at(i + 1), copy.string());
  }
  EXPECT_EQ(files_under(dest).size(), files.size());
}

// A file whose sectors the scan already knows do not read is stored damaged before its copy is
// made, and the copy is made where damaged ones go: nothing is made where it would have gone.
TEST_F(Copies, AFileMeetingAKnownPatchIsCopiedStraightIntoNeedsChecking) {
  testing::WornCard card = testing::worn_card(
      {{"IMG_0001.JPG", testing::worn_photo(640, 480, 21), testing::BadSector::Inside}});
  card.found[0].condition = Condition::Intact;
  card.load(*scan);
  const auto record = std::make_shared<const UnreadableSectors>(card.source);
  // The pass read over the sector and found that it does not read.
  Bytes whole(card.source->size());
  ASSERT_TRUE(record->read_around(0, whole));
  ASSERT_TRUE(file_meets(card.found[0], *record));
  scan->set_source(record);

  auto r = recover({1});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().recovered, 1u);
  EXPECT_EQ(r.value().damaged, 1u);
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Damaged);
  const fs::path copy = dest / kNeedsChecking / kFoundByDeepScan / "IMG_0001.JPG";
  EXPECT_EQ(files_under(dest), std::set<std::string>{fs::relative(copy, dest).string()});
  EXPECT_FALSE(fs::exists(dest / kFoundByDeepScan));
  const Bytes expected = card.copied(0);
  EXPECT_TRUE(file_bytes(copy) == std::string(expected.begin(), expected.end()));
}

// A copy that meets sectors nobody knew did not read is moved where damaged ones go, under the
// next free name when its own is taken there, and the file is stored damaged; through the
// scan's record the interface hears of it as of a checked file. The copy after it is whole.
TEST_F(Copies, ACopyMeetingANewPatchMovesIntoNeedsCheckingUnderAFreeName) {
  testing::WornCard card = testing::worn_card(
      {{"IMG_0001.JPG", testing::worn_photo(640, 480, 31), testing::BadSector::Inside},
       {"IMG_0002.JPG", testing::worn_photo(640, 480, 32)}});
  for (FoundFile& f : card.found) f.condition = Condition::Intact;
  card.load(*scan);
  scan->set_source(lay_unreadable_sectors(app, scan, card.source));
  const fs::path taken = dest / kNeedsChecking / kFoundByDeepScan / "IMG_0001.JPG";
  testing::write_text(taken, "an earlier recovery's copy");

  auto r = recover({1, 2});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().recovered_ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(r.value().damaged, 1u);
  EXPECT_EQ(r.value().intact, 1u);
  const fs::path moved = taken.parent_path() / "IMG_0001 (2).JPG";
  const fs::path whole = dest / kFoundByDeepScan / "IMG_0002.JPG";
  EXPECT_EQ(files_under(dest), (std::set<std::string>{fs::relative(taken, dest).string(),
                                                      fs::relative(moved, dest).string(),
                                                      fs::relative(whole, dest).string()}));
  EXPECT_EQ(file_bytes(taken), "an earlier recovery's copy");
  const Bytes expected = card.copied(0);
  EXPECT_TRUE(file_bytes(moved) == std::string(expected.begin(), expected.end()));
  EXPECT_TRUE(file_bytes(whole) == std::string(card.bytes[1].begin(), card.bytes[1].end()));
  EXPECT_EQ(enhancer->recovered_paths(4).at(1), moved.string());
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Damaged);
  EXPECT_EQ(scan->found_file(2)->condition, Condition::Intact);
  std::vector<json> checked;
  for (const auto& e : events->events()) {
    if (e.name == "scan-checked") checked.push_back(e.json());
  }
  EXPECT_EQ(checked,
            (std::vector<json>{json::parse(R"({"scan_id":4,"updates":[[1,"damaged"]]})")}));
}

// A card pulled from its reader mid-copy reads no more from some sector on, whether its reader
// then fails every read or answers none with no bytes at all: the copy under way still fails,
// leaving a prefix of its bytes that the card gave (never bytes it did not), and so does every
// file after it, none of them for the destination's sake; the files before are whole. So it
// goes through the scan's record of unreadable sectors and through a plain source alike.
TEST_F(Copies, ACardPulledOutMidCopyStillFailsTheFile) {
  for (const bool answers_nothing : {false, true}) {
    for (const bool scans_record : {true, false}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", scans_record ? "the scan's record" : "a plain source",
                      answers_nothing ? "no bytes after the failed read" : "every read failing"));
      testing::WornCard card =
          testing::worn_card({{"IMG_0001.JPG", testing::worn_photo(640, 480, 41)},
                              {"IMG_0002.JPG", testing::worn_photo(2000, 1500, 42)},
                              {"IMG_0003.JPG", testing::worn_photo(640, 480, 43)}});
      ASSERT_GT(card.bytes[1].size(), kCopyBufferBytes + 4096);
      const std::uint64_t pulled_into = kCopyBufferBytes + 3 * testing::kWornSector;
      const std::uint64_t pulled_at = card.found[1].extents.front().offset + pulled_into;
      card.fail(pulled_at, answers_nothing ? pulled_at + 4096 : card.source->size());
      if (answers_nothing) card.source->pull_at_first_failure();
      for (FoundFile& f : card.found) f.condition = Condition::Intact;
      scan = std::make_shared<Scan>(4, "Card", std::nullopt, SteadyClock::now());
      card.load(*scan);
      if (scans_record) scan->set_source(lay_unreadable_sectors(app, scan, card.source));
      dest = work.path() / fmt::format("{}-{}", scans_record ? "record" : "plain",
                                       answers_nothing ? "nothing" : "failing");

      auto r = recover({1, 2, 3});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value().recovered_ids, std::vector<std::uint64_t>{1});
      EXPECT_EQ(r.value().failed, 2u);
      EXPECT_EQ(r.value().dest_failed, 0u);
      EXPECT_EQ(r.value().dest_error, std::nullopt);
      const fs::path cut = dest / kFoundByDeepScan / "IMG_0002.JPG";
      EXPECT_EQ(files_under(dest),
                (std::set<std::string>{std::string(kFoundByDeepScan) + "/IMG_0001.JPG",
                                       fs::relative(cut, dest).string()}));
      const std::string left = file_bytes(cut);
      EXPECT_GE(left.size(), kCopyBufferBytes);
      EXPECT_LE(left.size(), pulled_into);
      EXPECT_TRUE(left ==
                  std::string(card.bytes[1].begin(),
                              card.bytes[1].begin() + static_cast<std::ptrdiff_t>(left.size())));
      // Sectors that fail are known not to read; a card that answers nothing tells nothing of
      // the files it holds.
      const Condition after = answers_nothing ? Condition::Intact : Condition::Damaged;
      EXPECT_EQ(scan->found_file(1)->condition, Condition::Intact);
      EXPECT_EQ(scan->found_file(2)->condition, after);
      EXPECT_EQ(scan->found_file(3)->condition, after);
    }
  }
}

// A card whose last sectors do not read, over the end of its last photo: a bad tail, which is
// read around like any other patch. The photo is copied with zeros there, into Needs Checking,
// and counted recovered; the photo before it is whole.
TEST_F(Copies, ABadTailIsCopiedAroundLikeAnyPatch) {
  testing::WornCard card =
      testing::worn_card({{"IMG_0001.JPG", testing::worn_photo(640, 480, 51)},
                          {"IMG_0002.JPG", testing::worn_photo(640, 480, 52)}});
  const std::uint64_t size = card.source->size();
  const Extent last = card.found[1].extents.front();
  const std::uint64_t from = (last.offset + card.bytes[1].size() - 1000) / 512 * 512;
  card.fail(from, size);
  ASSERT_LE(size - from, size / 8) << "no tail a card could have gone bad over";
  for (FoundFile& f : card.found) f.condition = Condition::Intact;
  card.load(*scan);
  scan->set_source(lay_unreadable_sectors(app, scan, card.source));

  auto r = recover({1, 2});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().recovered, 2u);
  EXPECT_EQ(r.value().failed, 0u);
  EXPECT_EQ(r.value().damaged, 1u);
  const fs::path whole = dest / kFoundByDeepScan / "IMG_0001.JPG";
  const fs::path around = dest / kNeedsChecking / kFoundByDeepScan / "IMG_0002.JPG";
  EXPECT_EQ(files_under(dest), (std::set<std::string>{fs::relative(whole, dest).string(),
                                                      fs::relative(around, dest).string()}));
  EXPECT_TRUE(file_bytes(whole) == std::string(card.bytes[0].begin(), card.bytes[0].end()));
  const Bytes expected = card.copied(1);
  EXPECT_TRUE(file_bytes(around) == std::string(expected.begin(), expected.end()));
  EXPECT_EQ(scan->found_file(2)->condition, Condition::Damaged);
}

// A source that plays the condition checker: its first read stores "damaged" for one file,
// as a check ending while recovery looks at the same file would.
class CheckedMeanwhile final : public Source {
 public:
  CheckedMeanwhile(SharedSource inner, Scan* scan, std::uint64_t file_id)
      : inner_(std::move(inner)), scan_(scan), file_id_(file_id) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    std::call_once(once_, [&] {
      const std::pair<std::uint64_t, Condition> damaged{file_id_, Condition::Damaged};
      scan_->store_verdicts({&damaged, 1});
    });
    return inner_->read_at(offset, buf);
  }

 private:
  SharedSource inner_;
  Scan* scan_;
  std::uint64_t file_id_;
  mutable std::once_flag once_;
};

TEST_F(Copies, ADamagedVerdictStoredMeanwhileStands) {
  // No format goes by this extension, so recovery's own check can only say unchecked.
  scan->store_found(record(1, "notes.xyz", 10, {{0, 10}}, Condition::Unchecked));
  scan->set_source(std::make_shared<CheckedMeanwhile>(scan->source(), scan.get(), 1));
  auto r = recover({1});
  ASSERT_TRUE(r);
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Damaged);
  EXPECT_EQ(r.value().damaged, 1u);
  EXPECT_EQ(r.value().unchecked, 0u);
  EXPECT_EQ(files_under(dest), std::set<std::string>{"Needs Checking/notes.xyz"});
}

// Links already in the destination lead nowhere the copies go: a card's folder or file whose
// name a link holds, or a file holds for a folder, gets the next free name, wherever the link
// leads and when it leads nowhere.
TEST_F(Copies, LinksInTheDestinationAreNeverFollowed) {
  const fs::path outside = work.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dest);
  fs::create_directory_symlink(outside, dest / "link");
  fs::create_directory_symlink(work.path() / "nowhere", dest / "dangling");
  fs::create_symlink(outside / "planted.jpg", dest / "photo.jpg");
  fs::create_directory_symlink(outside, dest / std::string(kNeedsChecking));
  fs::create_directory_symlink(outside, dest / std::string(kFoundByDeepScan));
  std::ofstream(dest / "taken");
  struct Case {
    std::vector<std::string> folder;
    std::string name;
    Condition condition;
    std::string written;
  };
  const std::vector<Case> cases = {
      {{"link"}, "IMG_0001.JPG", Condition::Intact, "link (2)/IMG_0001.JPG"},
      {{"link", "sub"}, "IMG_0002.JPG", Condition::Intact, "link (2)/sub/IMG_0002.JPG"},
      {{"dangling"}, "a.txt", Condition::Intact, "dangling (2)/a.txt"},
      {{}, "photo.jpg", Condition::Intact, "photo (2).jpg"},
      {{"taken"}, "b.txt", Condition::Intact, "taken (2)/b.txt"},
      {{"DCIM"}, "c.jpg", Condition::Damaged, "Needs Checking (2)/DCIM/c.jpg"},
  };
  std::vector<std::uint64_t> ids;
  std::set<std::string> expected{"taken"};
  for (std::uint64_t i = 0; i < cases.size(); ++i) {
    FoundFile f = record(i + 1, cases[i].name, 10, {{100 * i, 10}}, cases[i].condition);
    f.folder = cases[i].folder;
    scan->store_found(std::move(f));
    ids.push_back(i + 1);
    expected.insert(cases[i].written);
  }
  FoundFile carved = record(cases.size() + 1, "Recovered 00001.bin", 10, {{0, 10}});
  carved.has_original_folder = false;
  scan->store_found(std::move(carved));
  ids.push_back(cases.size() + 1);
  expected.insert("Found by deep scan (2)/Recovered 00001.bin");

  auto r = recover(ids);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().recovered, ids.size());
  EXPECT_EQ(files_under(dest), expected);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(work.path() / "nowhere"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(enhancer->recovered_paths(4).at(i + 1), (dest / cases[i].written).string());
  }
}

// Cleaning can give different names one form ("..." and ".." are both "_"); a folder's name
// that a file took first gets the next free name, so the folder's files still come back.
TEST_F(Copies, CleanedNamesThatMeetAllRecover) {
  const auto [ids, expected] = store_placed({
      {{}, "...", "_"},
      {{"."}, "a.txt", "_ (2)/a.txt"},
      {{".."}, "b.txt", "_ (2)/b.txt"},
      {{"..", "..."}, "c.txt", "_ (2)/_/c.txt"},
  });
  auto r = recover(ids);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().recovered, ids.size());
  EXPECT_EQ(r.value().failed, 0u);
  EXPECT_EQ(files_under(dest), expected);
}

// The reply as the interface reads it, its time set aside.
std::string reply_text(const RecoveryResult& r) {
  OrderedJson j = recovery_result_json(r);
  j["elapsed_ms"] = 0;
  return j.dump();
}

TEST_F(Copies, NothingToCopyAnswersZerosAndKeepsNoHistory) {
  scan->store_found(record(1, "a.txt", 4, {{0, 4}}));
  for (const std::vector<std::uint64_t>& ids : {std::vector<std::uint64_t>{}, {7, 8}}) {
    auto r = recover(ids);
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_text(r.value()),
              R"({"dest":")" + dest.string() + R"(","display":")" + dest.string() +
                  R"(","recovered":0,"intact":0,"damaged":0,"unchecked":0,"failed":0,"bytes":0,)"
                  R"("elapsed_ms":0,"recovered_ids":[],"dest_failed":0,"dest_error":null})");
  }
  EXPECT_TRUE(fs::is_directory(dest));
  const auto progress = progress_of(events->events());
  EXPECT_EQ(progress, (std::vector<json>(2, json{{"done", 0}, {"total", 0}, {"name", ""}})));
  EXPECT_FALSE(fs::exists(data.path() / "history.json"));
}

TEST_F(Copies, TheReplyCountsByCondition) {
  scan->store_found(record(9, "a.txt", 4, {{0, 4}}, Condition::Unchecked));
  scan->store_found(record(3, "b.jpg", 6, {{8, 6}}, Condition::Intact));
  RecoveryHooks hooks = default_recovery_hooks();
  hooks.display = [](const std::string&) { return std::string("out \u203a here"); };
  auto r = recover({9, 5, 3}, hooks);
  ASSERT_TRUE(r);
  EXPECT_EQ(reply_text(r.value()),
            R"({"dest":")" + dest.string() +
                R"(","display":"out › here","recovered":2,"intact":1,"damaged":0,"unchecked":1,)"
                R"("failed":0,"bytes":10,"elapsed_ms":0,"recovered_ids":[9,3],"dest_failed":0,)"
                R"("dest_error":null})");
}

TEST_F(Copies, CommandFailuresComeBeforeAnythingIsCreated) {
  auto no_source = std::make_shared<Scan>(5, "Card", std::nullopt, SteadyClock::now());
  auto r =
      recover_in_background(app, no_source, enhancer, {}, dest.string(), default_recovery_hooks());
  EXPECT_EQ(r.error(), "The scan has not started reading yet.");
  EXPECT_FALSE(fs::exists(dest));

  std::ofstream(work.path() / "a file");
  r = recover_in_background(app, scan, enhancer, {}, (work.path() / "a file" / "out").string(),
                            default_recovery_hooks());
  EXPECT_EQ(r.error(), "Could not create the folder: Not a directory (os error 20)");

  AppState state;
  EXPECT_EQ(
      recover_files(state, app, enhancer, 3, {}, dest.string(), default_recovery_hooks()).error(),
      "That scan is no longer open.");
  EXPECT_TRUE(progress_of(events->events()).empty());
}

bool same_folder(int fd, const fs::path& folder) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::stat(folder.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether an opened folder is root or a folder below it, told by the folder itself.
bool opened_under(int fd, const fs::path& root) {
  if (same_folder(fd, root)) return true;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && same_folder(fd, it->path())) return true;
  }
  return false;
}

// The drive check, with folder to drive played by a table of folders.
TEST_F(Copies, ADestinationOnTheScannedDriveIsRefused) {
  const fs::path card = work.path() / "card";
  fs::create_directories(card / "DCIM");
  std::vector<std::string> asked;
  RecoveryHooks hooks = default_recovery_hooks();
  const fs::path pool = work.path() / "pool";
  fs::create_directories(pool);
  const auto under = [](const std::string& p, const fs::path& folder) {
    return p == folder.string() || p.rfind(folder.string() + "/", 0) == 0;
  };
  hooks.drives_of = [&](std::string_view path) -> std::vector<std::string> {
    asked.emplace_back(path);
    const std::string p(path);
    if (under(p, card)) return {"sdz"};
    // A volume group over this computer's drive and the card.
    if (under(p, pool)) return {"nvme0n1", "sdz"};
    return {"nvme0n1"};
  };
  int opened_asked = 0;
  hooks.drives_of_opened = [&](int fd) -> std::optional<std::vector<std::string>> {
    ++opened_asked;
    if (opened_under(fd, card) || opened_under(fd, pool)) return std::vector<std::string>{"sdz"};
    return std::vector<std::string>{"nvme0n1"};
  };
  auto device_scan = std::make_shared<Scan>(6, "Card", "sdz", SteadyClock::now());
  device_scan->set_source(scan->source());

  struct Case {
    fs::path dest;
    std::string asked;  // the folder whose drive decides
    bool refused;
  };
  const std::vector<Case> cases = {
      {card / "DCIM", (card / "DCIM").string(), true},
      {card / "new" / "deeper", card.string(), true},
      // A step back out of a folder still to be made leads onto the card once it exists.
      {work.path() / "elsewhere" / ".." / "card" / "saved", card.string(), true},
      {pool / "Recovered", pool.string(), true},
      {work.path() / "other", work.path().string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    asked.clear();
    opened_asked = 0;
    auto r = recover_in_background(app, device_scan, enhancer, {}, c.dest.string(), hooks);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], c.asked);
    // An accepted folder is judged once more as it was opened.
    EXPECT_EQ(opened_asked, c.refused ? 0 : 1);
    if (c.refused) {
      EXPECT_EQ(r.error(), kSameDriveText);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
  // Nothing was made on the card.
  EXPECT_EQ(files_under(card).size(), 0u);
  EXPECT_FALSE(fs::exists(card / "new"));
  EXPECT_FALSE(fs::exists(card / "saved"));
  EXPECT_FALSE(fs::exists(work.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(pool));

  // A disk image is never refused: its copies may go to the drive that holds it.
  asked.clear();
  opened_asked = 0;
  EXPECT_TRUE(recover_in_background(app, scan, enhancer, {}, (card / "img").string(), hooks).ok());
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(opened_asked, 0);
}

// A link that leads elsewhere while the destination is looked at and onto the card by the time
// it is opened sends no copy to the card: the folder is judged as opened.
TEST_F(Copies, TheDestinationIsJudgedAsOpened) {
  const fs::path card = work.path() / "card";
  const fs::path backup = work.path() / "backup";
  const fs::path chosen = work.path() / "chosen";
  fs::create_directories(card / "DCIM");
  fs::create_directories(backup);
  fs::create_directory_symlink(backup, chosen);
  RecoveryHooks hooks = default_recovery_hooks();
  hooks.drives_of = [&](std::string_view) -> std::vector<std::string> {
    fs::remove(chosen);
    fs::create_directory_symlink(card / "DCIM", chosen);
    return {"nvme0n1"};
  };
  hooks.drives_of_opened = [&](int fd) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{opened_under(fd, card) ? "sdz" : "nvme0n1"};
  };
  auto device_scan = std::make_shared<Scan>(6, "Card", "sdz", SteadyClock::now());
  device_scan->set_source(scan->source());
  device_scan->store_found(record(1, "IMG_0001.JPG", 10, {{0, 10}}));

  auto r = recover_in_background(app, device_scan, enhancer, {1}, chosen.string(), hooks);
  EXPECT_EQ(r.error(), kSameDriveText);
  EXPECT_TRUE(fs::is_empty(card / "DCIM"));
  EXPECT_TRUE(fs::is_empty(backup));
  EXPECT_TRUE(progress_of(events->events()).empty());
}

// A folder whose drive cannot be told as opened may be the drive being read: it takes no copy,
// however it looked by its path.
TEST_F(Copies, ADestinationWhoseDriveCannotBeToldIsRefused) {
  auto device_scan = std::make_shared<Scan>(6, "Card", "sdz", SteadyClock::now());
  device_scan->set_source(scan->source());
  device_scan->store_found(record(1, "IMG_0001.JPG", 10, {{0, 10}}));
  RecoveryHooks untold = default_recovery_hooks();
  untold.drives_of = [](std::string_view) { return std::vector<std::string>{"nvme0n1"}; };
  untold.drives_of_opened = [](int) { return std::optional<std::vector<std::string>>(); };
  RecoveryHooks unasked = untold;
  unasked.drives_of_opened = nullptr;

  for (const RecoveryHooks* hooks : {&untold, &unasked}) {
    auto r = recover_in_background(app, device_scan, enhancer, {1}, dest.string(), *hooks);
    EXPECT_EQ(r.error(), kDriveUnknownText);
    EXPECT_TRUE(fs::is_empty(dest));
  }
  EXPECT_TRUE(progress_of(events->events()).empty());

  // A disk image's copies may go anywhere, its own drive included.
  scan->store_found(record(1, "IMG_0001.JPG", 10, {{0, 10}}));
  auto r = recover(std::vector<std::uint64_t>{1}, untold);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().recovered, 1u);
}

// A folder that takes new files but lets none go: the write check stays behind, which is worth a
// line for whoever supports the program and no reason to keep the copies back.
TEST_F(Copies, AWriteCheckThatCannotBeRemovedLeavesOneLine) {
  fs::create_directories(dest);
  const Fd folder(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    GTEST_SKIP() << "needs a file system with folders that can be made append-only";
  }
  int append_only = flags | FS_APPEND_FL;
  if (::ioctl(folder.get(), FS_IOC_SETFLAGS, &append_only) != 0) {
    GTEST_SKIP() << "needs the right to make a folder append-only";
  }
  scan->store_found(record(1, "IMG_0001.JPG", 10, {{0, 10}}));
  ::testing::internal::CaptureStderr();
  auto r = recover({1});
  const std::string said = ::testing::internal::GetCapturedStderr();
  ::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags);

  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().recovered, 1u);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(said.starts_with("tessarin: removing the write check .tessarin-write-check-"))
      << said;
  EXPECT_NE(said.find(os_error_text(EPERM)), std::string::npos) << said;
}

// A tmpfs of its own at a folder, for destinations that fill up or turn read-only; unmounted
// when the test is done. Needs the right to mount.
class TmpfsAt {
 public:
  TmpfsAt(fs::path at, const char* options, unsigned long flags = 0) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", flags, options) == 0;
  }
  ~TmpfsAt() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsAt(const TmpfsAt&) = delete;
  TmpfsAt& operator=(const TmpfsAt&) = delete;
  bool ready() const { return mounted_; }
  bool make_read_only() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Runs work as a user without any rights of its own, so that a folder's permissions hold: in a
// child process that gives up root when the tests run as root. Its answer, or why it had none.
std::string as_nobody(const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(2);
    }
    const std::string answer = work();
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child could not run";
  return answer;
}

// A folder that exists but takes no file is the destination's fault, said before a single file
// is read, not a card whose every file "could not be read".
TEST_F(Copies, ADestinationThatTakesNoFileIsRefusedBeforeCopying) {
  scan->store_found(record(1, "IMG_0001.JPG", 10, {{0, 10}}));
  scan->store_found(record(2, "IMG_0002.JPG", 10, {{10, 10}}));
  const auto outcome = [&] {
    auto r = recover({1, 2});
    return r ? fmt::format("recovered {}, failed {}", r.value().recovered, r.value().failed)
             : r.error();
  };

  bool mounted = false;
  {
    SCOPED_TRACE("a read-only file system");
    TmpfsAt read_only(dest, "size=64k", MS_RDONLY);
    mounted = read_only.ready();
    if (mounted) {
      EXPECT_EQ(outcome(), "Could not create the folder: Read-only file system (os error 30)");
      EXPECT_TRUE(progress_of(events->events()).empty());
      EXPECT_TRUE(fs::is_empty(dest));
    }
  }
  {
    SCOPED_TRACE("a folder without the right to write");
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    EXPECT_EQ(as_nobody(outcome), "Could not create the folder: Permission denied (os error 13)");
    EXPECT_TRUE(fs::is_empty(dest));
  }
  EXPECT_FALSE(fs::exists(data.path() / "history.json"));
  if (!mounted) GTEST_SKIP() << "the read-only case needs the right to mount a file system";
}

// Four files, each in its own MiB of the card: a small one, one of a MiB, two small ones.
struct FourFiles {
  static constexpr std::uint64_t kMiB = 1 << 20;
  static constexpr std::uint64_t kSizes[4] = {64 << 10, kMiB, 4 << 10, 4 << 10};
  static constexpr const char* kNames[4] = {"a.bin", "b.bin", "c.bin", "d.bin"};
};

// A source that notes how far into the card it was read.
class FurthestRead final : public Source {
 public:
  explicit FurthestRead(SharedSource inner) : inner_(std::move(inner)) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    std::uint64_t end = offset + buf.size();
    std::uint64_t seen = furthest.load();
    while (end > seen && !furthest.compare_exchange_weak(seen, end)) {
    }
    return inner_->read_at(offset, buf);
  }
  mutable std::atomic<std::uint64_t> furthest{0};

 private:
  SharedSource inner_;
};

// Once the destination can take no more, the files left are neither read from the card nor
// tried, and the reply says how many the destination failed and why; what was written stays.
TEST_F(Copies, ADestinationLostMidwayStopsTheCopiesAndSaysWhy) {
  struct Case {
    const char* name;
    // Makes the destination, and makes it fail once the second file is on its way; false when
    // this machine cannot.
    std::function<bool(std::unique_ptr<TmpfsAt>&)> arrange;
    const char* reason;
    bool part_of_second_stays;
  };
  const std::uint64_t mib = FourFiles::kMiB;
  const auto at_second_file = [this](std::function<void()> act) {
    events->on_event = [act](const testing::RecordedEvent& e) {
      if (e.name == "recover-progress" && e.json()["done"] == 1) act();
    };
  };
  const std::vector<Case> cases = {
      // Room for the first file and part of the second: the two small ones after it would fit,
      // but nothing more is tried.
      {"fills up",
       [&](std::unique_ptr<TmpfsAt>& mount) {
         mount = std::make_unique<TmpfsAt>(dest, "size=256k");
         return mount->ready();
       },
       "No space left on device", true},
      {"turns read-only",
       [&](std::unique_ptr<TmpfsAt>& mount) {
         mount = std::make_unique<TmpfsAt>(dest, "size=4m");
         TmpfsAt* held = mount.get();
         at_second_file([held] { EXPECT_TRUE(held->make_read_only()); });
         return mount->ready();
       },
       "Read-only file system", false},
      {"goes away",
       [&](std::unique_ptr<TmpfsAt>&) {
         fs::create_directories(dest);
         at_second_file([this] { fs::remove_all(dest); });
         return true;
       },
       "No such file or directory", false},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events = testing::record_events(app, data, cache);
    scan = std::make_shared<Scan>(4, "Card", std::nullopt, SteadyClock::now());
    auto furthest = std::make_shared<FurthestRead>(std::make_shared<VecSource>(source_bytes));
    scan->set_source(furthest);
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < 4; ++i) {
      scan->store_found(
          record(i + 1, FourFiles::kNames[i], FourFiles::kSizes[i], {{i * mib, mib}}));
      ids.push_back(i + 1);
    }
    std::unique_ptr<TmpfsAt> mount;
    if (!c.arrange(mount)) {
      skipped.emplace_back(c.name);
      continue;
    }
    auto r = recover(ids);
    events->on_event = nullptr;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().recovered_ids, std::vector<std::uint64_t>{1});
    EXPECT_EQ(r.value().failed, 3u);
    EXPECT_EQ(r.value().dest_failed, 3u);
    EXPECT_EQ(r.value().dest_error, c.reason);
    // Nothing of the third and fourth files was read, and no progress named them.
    EXPECT_LE(furthest->furthest.load(), 2 * mib);
    EXPECT_EQ(progress_of(events->events()),
              (std::vector<json>{{{"done", 0}, {"total", 4}, {"name", "a.bin"}},
                                 {{"done", 1}, {"total", 4}, {"name", "b.bin"}},
                                 {{"done", 4}, {"total", 4}, {"name", ""}}}));
    if (fs::exists(dest)) {
      std::set<std::string> left{"a.bin"};
      if (c.part_of_second_stays) left.insert("b.bin");
      EXPECT_EQ(files_under(dest), left);
      if (c.part_of_second_stays) {
        const std::uint64_t part = fs::file_size(dest / "b.bin");
        EXPECT_GT(part, 0u);
        EXPECT_LT(part, mib);
        EXPECT_TRUE(file_bytes(dest / "b.bin") == source_range(mib, part));
      }
    }
    mount.reset();
    fs::remove_all(dest);
  }
  if (!skipped.empty())
    GTEST_SKIP() << "needs the right to mount a file system: " << skipped.size() << " cases";
}

// A file the destination cannot hold (larger than its file system allows) fails alone, on the
// destination's account; the files after it still come back.
TEST_F(Copies, AFileTooLargeForTheDestinationFailsAlone) {
  const std::uint64_t mib = FourFiles::kMiB;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 4; ++i) {
    scan->store_found(record(i + 1, FourFiles::kNames[i], FourFiles::kSizes[i], {{i * mib, mib}}));
    ids.push_back(i + 1);
  }
  TextResult<RecoveryResult> r = RecoveryResult{};
  testing::with_full_disk_after(512 << 10, [&] { r = recover(ids); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().recovered_ids, (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(r.value().failed, 1u);
  EXPECT_EQ(r.value().dest_failed, 1u);
  EXPECT_EQ(r.value().dest_error, "File too large");
  EXPECT_EQ(fs::file_size(dest / "b.bin"), 512u << 10);
}

TEST(SanitizeFileName, MakesOneSafeName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EOS: card/2", "EOS_ card_2"},
      {"a/b:c", "a_b_c"},
      {"a\\b", "a_b"},
      {"  name  ", "name"},
      {"\u3000name\u00a0", "name"},
      {"tab\there", "tab_here"},
      {std::string("nul\0x", 5), "nul_x"},
      {"c1\u0085x", "c1_x"},
      // Controls that turn or hide text: "photo\u202Egpj.desktop" reads as a ".jpg".
      {"photo\u202Egpj.desktop", "photo_gpj.desktop"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "a_b_c_d_e"},
      {"a\u2066b\u2067c\u2068d\u2069e", "a_b_c_d_e"},
      {"a\u200Eb\u200Fc\u061Cd", "a_b_c_d"},
      // The joiner that emoji are built with is ordinary text.
      {"\U0001F469\u200D\U0001F4BB.jpg", "\U0001F469\u200D\U0001F4BB.jpg"},
      {"del\x7fx", "del_x"},
      {"dots...", "dots"},
      {"dots. .", "dots. "},
      {". .", ". "},
      {"", "_"},
      {"   ", "_"},
      {"...", "_"},
      {".", "_"},
      {"..", "_"},
      {"  ..", "_"},
      {"Caf\u00e9", "Caf\u00e9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;

  EXPECT_EQ(sanitize_file_name(std::string(300, 'a')), std::string(240, 'a'));
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\u5199";
  EXPECT_EQ(sanitize_file_name(three_byte).size(), 240u);
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "\u00e9";
  EXPECT_EQ(sanitize_file_name("a" + two_byte).size(), 239u);
  // The cut is not trimmed again: a dot at the 240th place stays.
  const std::string dotted = std::string(239, 'a') + "." + "b";
  EXPECT_EQ(sanitize_file_name(dotted), std::string(239, 'a') + ".");
}

// --- a real drive: a loop device with its own file system, mounted ---

TEST(DriveRefusal, ADestinationOnTheScannedDeviceIsRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0) {
    GTEST_SKIP() << "needs root and loop devices";
  }
  TempDir work, data, cache;
  testing::MountedLoop loop(work.path());
  if (!loop.ready()) GTEST_SKIP() << "could not mount a loop device";

  AppHandle app;
  auto events = testing::record_events(app, data, cache);
  app.image_tool = {TSN_IMGTOOL_PATH, testing::kHangLimit};
  AppState state;
  auto enhancer = std::make_shared<Enhancer>();
  const std::uint32_t id =
      start_scan(state, app, {ScanTarget::Type::Device, loop.bsd(), "Test disk", ""});
  ASSERT_TRUE(events->wait_for_final());
  auto scan = find_scan(state, id).value();
  ASSERT_TRUE(scan->source()) << events->events().back().payload;

  for (const fs::path& dest : {loop.mount_point(), loop.mount_point() / "Recovered" / "photos"}) {
    SCOPED_TRACE(dest);
    auto r = recover_files(state, app, enhancer, id, {}, dest.string(), default_recovery_hooks());
    EXPECT_EQ(r.error(), kSameDriveText);
  }
  EXPECT_FALSE(fs::exists(loop.mount_point() / "Recovered"));
  EXPECT_TRUE(progress_of(events->events()).empty());

  // Another drive is fine.
  auto elsewhere = recover_files(state, app, enhancer, id, {}, (work.path() / "out").string(),
                                 default_recovery_hooks());
  EXPECT_TRUE(elsewhere.ok());
}

}  // namespace
}  // namespace tsn
