// Whole scans of a FAT32 card image (fixed serial 5453E001) through the registry, the runner,
// the sink and the checker, heard through a recording emitter.
#include "app/scan/internal/runner.h"
#include "app/scan/scan_commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/scan/session.h"
#include "app/scan/tests/test_support.h"
#include "base/bytes.h"
#include "engine/scan.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/unreadable_sectors.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordedEvent;
using testing::RecordingEmitter;
using testing::TempDir;

constexpr std::uint32_t kSerial = 0x5453E001;
constexpr std::uint64_t kChunk = 8ull << 20;

class ScanRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir;
    ASSERT_TRUE(testing::copy_of_card((fixtures_->path() / "card.img").string()));
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    events = testing::record_events(app, data, cache);
    // Every reading of the clock is 200 ms on: no event is held back, so runs are repeatable.
    app.now = clock.fn();
    app.image_tool = {TSN_IMGTOOL_PATH, testing::kHangLimit};
  }

  static std::string card() { return (fixtures_->path() / "card.img").string(); }
  static std::uint64_t card_size() { return std::filesystem::file_size(card()); }
  std::filesystem::path session_file() const {
    return data.path() / "sessions" / fmt::format("{:08x}-{}.json", kSerial, card_size());
  }

  // Runs one scan of the card to its last event.
  std::vector<RecordedEvent> scan_card(std::uint32_t* id_out = nullptr) {
    const std::uint32_t id = start_scan(state, app, {ScanTarget::Type::Image, "", "", card()});
    if (id_out) *id_out = id;
    EXPECT_TRUE(events->wait_for_final());
    return events->events();
  }

  static std::vector<json> payloads(const std::vector<RecordedEvent>& events,
                                    const std::string& name) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e.json());
    }
    return out;
  }

  static TempDir* fixtures_;
  TempDir data, cache;
  testing::ManualClock clock{200ms};
  std::shared_ptr<RecordingEmitter> events;
  AppHandle app;
  AppState state;
};

TempDir* ScanRun::fixtures_ = nullptr;

TEST_F(ScanRun, AWholeScanInOrder) {
  const auto all = scan_card();
  ASSERT_FALSE(all.empty());
  // The phases: quick, deep with its progress, done; nothing after the last progress.
  std::vector<std::string> phases;
  std::vector<std::uint64_t> deep_done;
  for (const auto& p : payloads(all, "scan-progress")) {
    if (phases.empty() || phases.back() != p["phase"]) phases.push_back(p["phase"]);
    if (p["phase"] == "deep") deep_done.push_back(p["done"]);
    EXPECT_EQ(p["resumed"], false);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"quick", "deep", "done"}));
  EXPECT_EQ(deep_done.front(), 0u);
  EXPECT_EQ(deep_done.back(), card_size());
  EXPECT_EQ(all.front().name, "scan-progress");
  const json first = all.front().json();
  EXPECT_EQ(first["volume"]["serial"], kSerial);
  EXPECT_EQ(first["volume"]["fs"], "fat32");
  EXPECT_EQ(first["total"], card_size());
  const json last = all.back().json();
  EXPECT_EQ(all.back().name, "scan-progress");
  EXPECT_EQ(last["phase"], "done");
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["done"], 0);
  EXPECT_EQ(last["total"], 0);

  // Quick-pass files arrive before the deep phase starts; every file exactly once.
  std::size_t deep_at = 0;
  while (!(all[deep_at].name == "scan-progress" && all[deep_at].json()["phase"] == "deep")) {
    ++deep_at;
  }
  std::multiset<std::uint64_t> ids;
  bool quick_before_deep = false, carved = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name != "scan-found") continue;
    const json batch = all[i].json();
    for (const auto& f : batch["files"]) {
      ids.insert(f["id"].get<std::uint64_t>());
      if (f["found_by"] == "quick_scan") quick_before_deep |= i < deep_at;
      if (f["found_by"] == "deep_scan") carved = true;
    }
  }
  EXPECT_TRUE(quick_before_deep);
  EXPECT_TRUE(carved);
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());

  // Verdicts arrive, all of them before the last progress, and are stored in the scan.
  const auto checked = payloads(all, "scan-checked");
  ASSERT_FALSE(checked.empty());
  auto scan = find_scan(state, 1).value();
  for (const auto& batch : checked) {
    for (const auto& u : batch["updates"]) {
      EXPECT_EQ(condition_name(scan->found_file(u[0])->condition), u[1].get<std::string>());
    }
  }
  EXPECT_EQ(scan->files_snapshot().size(), ids.size());
  // A completed scan leaves no session behind.
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(ScanRun, StopInTheDeepPassSavesAndTheNextScanResumes) {
  std::shared_ptr<Scan> scan;
  events->on_event = [&](const RecordedEvent& e) {
    // Hold the engine right after its first deep chunk, then stop it from outside.
    if (e.name == "scan-progress" && e.json()["phase"] == "deep" && e.json()["done"] == kChunk) {
      find_scan(state, 1).value()->paused = true;
    }
  };
  std::thread stopper([&] {
    events->wait_until([&](const auto& all) {
      for (const auto& e : all) {
        if (e.name == "scan-progress" && e.json()["done"] == kChunk) return true;
      }
      return false;
    });
    EXPECT_TRUE(stop_scan(state, 1).ok());
  });
  const auto first = scan_card();
  stopper.join();
  EXPECT_EQ(first.back().json()["phase"], "stopped");
  EXPECT_EQ(first.back().json()["error"], nullptr);
  auto saved = load_session(session_file(), card_size());
  ASSERT_TRUE(saved.ok()) << session_file();
  EXPECT_EQ(saved.value().deep_done, kChunk);
  EXPECT_EQ(saved.value().serial, kSerial);
  EXPECT_EQ(saved.value().size, card_size());
  EXPECT_EQ(saved.value().files, find_scan(state, 1).value()->files_snapshot());

  // The same card again: resumed, the saved files reported again, the deep pass from 8 MiB on.
  events->on_event = nullptr;
  auto second_events = std::make_shared<RecordingEmitter>();
  app.events = second_events;
  events = second_events;
  std::uint32_t id = 0;
  const auto second = scan_card(&id);
  EXPECT_EQ(id, 2u);
  const auto progress = payloads(second, "scan-progress");
  for (const auto& p : progress) EXPECT_EQ(p["resumed"], true);
  std::vector<std::uint64_t> deep;
  for (const auto& p : progress) {
    if (p["phase"] == "deep") deep.push_back(p["done"]);
  }
  ASSERT_GE(deep.size(), 2u);
  EXPECT_EQ(deep[1], 2 * kChunk);
  std::set<std::uint64_t> again;
  for (const auto& f : payloads(second, "scan-found")) {
    for (const auto& file : f["files"]) again.insert(file["id"].get<std::uint64_t>());
  }
  for (const auto& f : saved.value().files) EXPECT_TRUE(again.count(f.id)) << f.name;
  EXPECT_EQ(progress.back()["phase"], "done");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

// A resumed scan stopped before its first deep-pass report keeps the saved position, and a scan
// stopped in its quick pass neither saves nor deletes.
TEST_F(ScanRun, EarlyStopsNeverLoseASavedPosition) {
  const auto path = session_file();
  save_session(path, kSerial, card_size(), 3 * kChunk, {});
  events->on_event = [&](const RecordedEvent& e) {
    if (e.name == "scan-progress" && e.json()["phase"] == "deep") {
      find_scan(state, 1).value()->stopped = true;
    }
  };
  const auto resumed = scan_card();
  EXPECT_EQ(resumed.back().json()["phase"], "stopped");
  auto saved = load_session(path, card_size());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().deep_done, 3 * kChunk);
  EXPECT_TRUE(session_resumes(saved.value(), kSerial, card_size()));

  const std::string before = testing::read_text(path);
  auto quick_events = std::make_shared<RecordingEmitter>();
  quick_events->on_event = [&](const RecordedEvent& e) {
    if (e.name == "scan-progress" && e.json()["phase"] == "quick") {
      find_scan(state, 2).value()->stopped = true;
    }
  };
  app.events = quick_events;
  events = quick_events;
  // A session that does not resume (deep_done 0) and is left alone by a quick-pass stop.
  save_session(path, kSerial, card_size(), 0, {});
  const std::string zero = testing::read_text(path);
  const auto stopped = scan_card();
  EXPECT_EQ(stopped.back().json()["phase"], "stopped");
  EXPECT_EQ(testing::read_text(path), zero);
  EXPECT_NE(zero, before);
}

// A session file crafted for this card: a record at offset 2^64-4096, one of ten whole-card
// extents, one running past the card's end and two records with the same id. The scan resumes
// with the sound records only, the first of the two ids among them.
TEST_F(ScanRun, ACraftedSessionResumesOnlyWhatFitsTheCard) {
  const std::uint64_t size = card_size();
  auto record = [](std::uint64_t id, std::string name, std::vector<Extent> extents) {
    FoundFile f;
    f.id = id;
    f.name = std::move(name);
    f.ext = "jpg";
    f.kind = FileKind::Photo;
    f.found_by = FoundBy::DeepScan;
    f.extents = std::move(extents);
    for (const Extent& e : f.extents) f.size = saturating_add(f.size, e.len);
    return f;
  };
  save_session(session_file(), kSerial, size, size - kChunk,
               {record(1, "kept.jpg", {{4 * kChunk, 4096}}),
                record(2, "wrapped.jpg", {{UINT64_MAX - 4095, 4096}}),
                record(3, "ten cards.jpg", std::vector<Extent>(10, Extent{0, size})),
                record(4, "past the end.jpg", {{size - 512, 4096}}),
                record(5, "first five.jpg", {{4 * kChunk + 4096, 4096}}),
                record(5, "second five.jpg", {{4 * kChunk + 8192, 4096}})});

  const auto events = scan_card();
  EXPECT_EQ(events.back().json()["phase"], "done");
  std::vector<std::pair<std::uint64_t, std::string>> resumed;
  for (const FoundFile& f : find_scan(state, 1).value()->files_snapshot()) {
    if (f.id <= 5) resumed.emplace_back(f.id, f.name);
  }
  EXPECT_EQ(resumed, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "kept.jpg"},
                                                                         {5, "first five.jpg"}}));
}

// The resumed scan numbers its new files on from the largest saved id: an id that no count of
// files reaches would wrap them round onto the ids of saved files, which could then never be
// reached. Such a record is dropped, and every id stays one file's.
TEST_F(ScanRun, ASavedIdNoCountReachesIsDropped) {
  FoundFile kept;
  kept.id = 1;
  kept.name = "kept.jpg";
  kept.ext = "jpg";
  kept.extents = {{4 * kChunk, 4096}};
  kept.size = 4096;
  FoundFile last = kept;
  last.id = UINT64_MAX;
  last.name = "last id.jpg";
  // From the start of the card, so that the resumed deep pass finds the photos at its end.
  save_session(session_file(), kSerial, card_size(), 512, {kept, last});

  const auto events = scan_card();
  EXPECT_EQ(events.back().json()["phase"], "done");
  const auto files = find_scan(state, 1).value()->files_snapshot();
  ASSERT_GT(files.size(), 2u) << "the deep pass found nothing to number";
  std::set<std::uint64_t> ids;
  for (const FoundFile& f : files) {
    EXPECT_TRUE(ids.insert(f.id).second) << "id " << f.id << " is used twice";
    EXPECT_NE(f.name, "last id.jpg");
  }
}

// Only a session file the program saved is read: a name that holds a link, even one to this
// card's own session, a FIFO or a device is no save, and the scan starts afresh, without
// waiting on whatever is behind the name. The same record in a plain file resumes.
TEST_F(ScanRun, OnlyAPlainSessionFileResumes) {
  const std::uint64_t size = card_size();
  FoundFile saved;
  saved.id = 1;
  saved.name = "saved.jpg";
  saved.ext = "jpg";
  saved.kind = FileKind::Photo;
  saved.found_by = FoundBy::DeepScan;
  saved.extents = {{4 * kChunk, 4096}};
  saved.size = 4096;
  const auto elsewhere = data.path() / "elsewhere.json";
  save_session(elsewhere, kSerial, size, size - kChunk, {saved});

  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> put;
    bool resumes;
  };
  const Case cases[] = {
      {"a plain file", [&](const auto& at) { std::filesystem::copy_file(elsewhere, at); }, true},
      {"a link to a sound session",
       [&](const auto& at) { std::filesystem::create_symlink(elsewhere, at); }, false},
      {"a link to /dev/zero",
       [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); }, false},
      {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto at = session_file();
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::remove(at);
    c.put(at);
    events = std::make_shared<RecordingEmitter>();
    app.events = events;
    const std::uint32_t id = start_scan(state, app, {ScanTarget::Type::Image, "", "", card()});
    // The engine's first phase comes after the session was looked at. Should the look wait on
    // the FIFO, a writer opening and closing it ends the wait, so the test ends either way.
    const bool looked = events->wait_until([](const auto& all) {
      for (const auto& e : all) {
        if (e.name == "scan-progress" && e.json()["phase"] != "auth") return true;
      }
      return false;
    });
    if (!looked) {
      ADD_FAILURE() << "the scan waited on the session file";
      ::close(::open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
    ASSERT_TRUE(events->wait_for_final());
    const auto progress = payloads(events->events(), "scan-progress");
    EXPECT_EQ(progress.back()["phase"], "done");
    EXPECT_EQ(progress.back()["error"], nullptr);
    EXPECT_EQ(progress.front()["resumed"], c.resumes);
    bool listed = false;
    for (const FoundFile& f : find_scan(state, id).value()->files_snapshot()) {
      listed |= f.name == "saved.jpg";
    }
    EXPECT_EQ(listed, c.resumes);
  }
}

TEST_F(ScanRun, FailuresBeforeTheEngineEndWithOneErrorEvent) {
  struct Case {
    ScanTarget target;
    std::string text;
  };
  const Case cases[] = {
      {{ScanTarget::Type::Image, "", "", "/nonexistent/card.img"},
       "Could not open the disk image: No such file or directory (os error 2)"},
      {{ScanTarget::Type::Device, "sdb1", "Card", ""}, "Unknown drive"},
      {{ScanTarget::Type::Device, "disk4", "Card", ""}, "Unknown drive"},
      {{ScanTarget::Type::Device, "sdzz", "Card", ""},
       "Could not read the drive: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordingEmitter>();
    app.events = rec;
    start_scan(state, app, c.target);
    ASSERT_TRUE(rec->wait_for_final());
    const auto all = rec->events();
    ASSERT_EQ(all.size(), 1u) << c.text;
    const json p = all[0].json();
    EXPECT_EQ(p["phase"], "error");
    EXPECT_EQ(p["error"], c.text);
    EXPECT_EQ(p["volume"], nullptr);
  }
}

// A card reader keeps its device node when the card is pulled: the disk's size then reads 0
// and reads fail for want of a medium. Only a drive still there with its card is failing.
// A card with a sector that does not read inside a photo its folders list: the scan reads the
// card through one record of unreadable sectors and keeps that as its source, so that checks,
// previews and copies read through it too, during the scan and after it. The photo, listed
// before the sector was found, is stored damaged, and the interface hears so.
TEST_F(ScanRun, APhotoListedBeforeItsSectorWasFoundUnreadableBecomesDamaged) {
  // Where the photo lies, from a walk of the card's folders.
  const SharedSource image = open_file_source(card()).value();
  std::optional<FoundFile> photo;
  ScanPlan plan;
  plan.deep = false;
  ScanFlag stop{false}, pause{false};
  ASSERT_TRUE(scan_source(image, plan, stop, pause, [&photo](ScanEvent e) {
    const auto* found = std::get_if<scan_event::Found>(&e);
    if (found && found->file.name == "IMG_0001.JPG") photo = found->file;
  }));
  ASSERT_TRUE(photo);
  const Extent first = photo->extents.front();
  const std::uint64_t bad = (first.offset + std::min(first.len, photo->size) / 2) / 512 * 512;
  Bytes bytes(image->size());
  ASSERT_TRUE(image->read_exact_at(0, bytes));
  auto worn = std::make_shared<carve_test::ScriptedSource>(std::move(bytes));
  worn->fail_range(bad, bad + 512);
  app.open_device = [worn](const std::string&) -> Result<SharedSource> {
    return SharedSource(worn);
  };

  const std::uint32_t id = start_scan(state, app, {ScanTarget::Type::Device, "sdz", "Card", ""});
  ASSERT_TRUE(events->wait_for_final());
  const auto all = events->events();
  EXPECT_EQ(all.back().json()["phase"], "done");
  const auto scan = find_scan(state, id).value();
  const auto record = std::dynamic_pointer_cast<const UnreadableSectors>(scan->source());
  ASSERT_TRUE(record);
  EXPECT_EQ(&record->inner(), worn.get());
  const auto patch = record->patch_at(bad);
  ASSERT_TRUE(patch);
  EXPECT_EQ((Stretch{patch->from, patch->to}), (Stretch{bad, bad + 512}));

  std::optional<FoundFile> listed;
  for (const FoundFile& f : scan->files_snapshot()) {
    if (f.name == photo->name && f.found_by == FoundBy::QuickScan) listed = f;
  }
  ASSERT_TRUE(listed);
  EXPECT_EQ(scan->found_file(listed->id)->condition, Condition::Damaged);
  std::vector<std::string> heard;
  for (const RecordedEvent& e : all) {
    if (e.name != "scan-found" && e.name != "scan-checked") continue;
    const json j = e.json();
    for (const json& f : j.contains("files") ? j["files"] : json::array()) {
      if (f["id"] == listed->id) heard.push_back("found " + f["condition"].get<std::string>());
    }
    for (const json& u : j.contains("updates") ? j["updates"] : json::array()) {
      if (u[0] == listed->id) heard.push_back("checked " + u[1].get<std::string>());
    }
  }
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard.front(), "found unchecked");
  EXPECT_EQ(heard.back(), "checked damaged");
}

TEST(EngineFailureText, APulledCardIsDisconnectedNotFailing) {
  TempDir root;
  Machine machine;
  machine.dev_root = (root.path() / "dev").string();
  machine.sys_root = (root.path() / "sys").string();
  std::filesystem::create_directories(machine.dev_root);
  const auto put = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  const std::string disconnected =
      "The card was disconnected. Reconnect it and scan again. Files found so far are still "
      "listed.";
  const std::string failing =
      "The drive keeps failing to read (Input/output error (os error 5)). Stop using it: each "
      "new scan can make a failing drive worse. A data recovery lab can often still help.";
  struct Case {
    const char* name;
    bool node;
    std::optional<std::string> size;
    int err;
    std::string text;
  };
  const Case cases[] = {
      {"node gone", false, "31116288\n", EIO, disconnected},
      {"card pulled from its reader", true, "0\n", EIO, disconnected},
      {"no medium", true, "31116288\n", ENOMEDIUM, disconnected},
      {"card there and failing", true, "31116288\n", EIO, failing},
      {"size unreadable, failing", true, std::nullopt, EIO, failing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path());
    std::filesystem::create_directories(machine.dev_root);
    if (c.node) put(std::filesystem::path(machine.dev_root) / "sdz", "");
    if (c.size) put(std::filesystem::path(machine.sys_root) / "class/block/sdz/size", *c.size);
    const ScanTarget device{ScanTarget::Type::Device, "sdz", "Card", ""};
    EXPECT_EQ(engine_failure_text(machine, device, IoError::from_errno(c.err)), c.text);
  }
  const ScanTarget image{ScanTarget::Type::Image, "", "", "/tmp/card.img"};
  EXPECT_EQ(engine_failure_text(machine, image, IoError::from_errno(ENOMEDIUM)),
            "The scan stopped: No medium found (os error 123)");
}

// A drive that refuses this user is read through the privileged reader, here a stand-in that
// serves the card image or answers as the password prompt would.
class ProtectedDrive : public ScanRun {
 protected:
  void SetUp() override {
    ScanRun::SetUp();
    app.open_device = [this](const std::string& path) {
      opened_path = path;
      return Result<SharedSource>::failure(IoError::from_errno(EACCES));
    };
    app.helper_program = card();  // any file that exists stands for the installed reader
  }

  std::vector<RecordedEvent> scan_drive() {
    id = start_scan(state, app, {ScanTarget::Type::Device, "sdz", "Card", ""});
    EXPECT_TRUE(events->wait_for_final());
    return events->events();
  }

  std::string opened_path;
  std::uint32_t id = 0;
};

TEST_F(ProtectedDrive, TheReaderServesTheScanAfterTheAuthPhase) {
  const auto direct = scan_card();
  events = std::make_shared<RecordingEmitter>();
  app.events = events;
  std::filesystem::path given_reader, given_cache;
  std::string given_name;
  app.start_helper = [&](const std::filesystem::path& reader,
                         const std::filesystem::path& cache_dir, const std::string& bsd,
                         const ScanFlag&) -> TextResult<SharedSource> {
    given_reader = reader;
    given_cache = cache_dir;
    given_name = bsd;
    return SharedSource(open_file_source(card()).value());
  };
  const auto all = scan_drive();
  EXPECT_EQ(opened_path, "/dev/sdz");
  EXPECT_EQ(given_reader, app.helper_program);
  EXPECT_EQ(given_cache, cache.path());
  EXPECT_EQ(given_name, "sdz");

  const auto progress = payloads(all, "scan-progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front()["phase"], "auth");
  EXPECT_EQ(progress.front()["done"], 0);
  EXPECT_EQ(progress.front()["total"], 0);
  EXPECT_EQ(progress.back()["phase"], "done");
  EXPECT_EQ(progress.back()["error"], nullptr);
  const auto files_of = [](const std::vector<RecordedEvent>& events) {
    std::multiset<std::string> names;
    for (const json& batch : payloads(events, "scan-found")) {
      for (const json& f : batch["files"]) names.insert(f["name"].get<std::string>());
    }
    return names;
  };
  EXPECT_FALSE(files_of(all).empty());
  EXPECT_EQ(files_of(all), files_of(direct));
}

TEST_F(ProtectedDrive, HowTheReaderFallbackEnds) {
  struct Case {
    const char* name;
    std::filesystem::path reader;  // empty: the fixture's stand-in
    std::string answer;
    std::string last_phase;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"password refused", {}, "cancelled", "done", std::nullopt},
      {"reader did not start",
       {},
       "The helper did not start. Try again, or restart this computer if it keeps happening.",
       "error",
       "The helper did not start. Try again, or restart this computer if it keeps happening."},
      {"password prompt failed",
       {},
       "Linux did not start the helper: Error executing command as another user: No "
       "authentication agent found.",
       "error",
       "Linux did not start the helper: Error executing command as another user: No "
       "authentication agent found."},
      {"reader not installed", "/nonexistent/tsn-helper", "cancelled", "error",
       "The helper is missing from the app. Reinstall Tessarin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<RecordingEmitter>();
    app.events = events;
    if (!c.reader.empty()) app.helper_program = c.reader;
    app.start_helper = [&c](const std::filesystem::path&, const std::filesystem::path&,
                            const std::string&, const ScanFlag&) {
      return TextResult<SharedSource>::failure(c.answer);
    };
    const auto all = scan_drive();
    ASSERT_EQ(all.size(), 2u);
    const json auth = all[0].json();
    const json last = all[1].json();
    EXPECT_EQ(auth["phase"], "auth");
    EXPECT_EQ(last["phase"], c.last_phase);
    EXPECT_EQ(last["resumed"], false);
    if (c.error) {
      EXPECT_EQ(last["error"], *c.error);
    } else {
      EXPECT_EQ(last["error"], nullptr);
    }
  }
}

TEST_F(ProtectedDrive, StoppingAtThePromptEndsQuietly) {
  app.start_helper = [](const std::filesystem::path&, const std::filesystem::path&,
                        const std::string&, const ScanFlag& stop) {
    // The prompt stays open until the scan is stopped; bounded so a fault cannot hang the test.
    testing::eventually([&stop] { return stop.load(); });
    return TextResult<SharedSource>::failure("cancelled");
  };
  id = start_scan(state, app, {ScanTarget::Type::Device, "sdz", "Card", ""});
  ASSERT_TRUE(
      events->wait_until([](const std::vector<RecordedEvent>& all) { return !all.empty(); }));
  ASSERT_TRUE(stop_scan(state, id).ok());
  ASSERT_TRUE(events->wait_for_final());
  const auto progress = payloads(events->events(), "scan-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["phase"], "auth");
  EXPECT_EQ(progress[1]["phase"], "stopped");
  EXPECT_EQ(progress[1]["error"], nullptr);
}

}  // namespace
}  // namespace tsn
