// The condition checker with its checks spread over workers: found files on a source whose
// reads wait at gates the test opens, so the checks in flight, their order of finishing, stops
// and pauses are all in the test's hands; and a whole scan of a card on several workers.
#include "app/scan/checker.h"
#include "app/scan/scan_commands.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "app/scan/internal/runner.h"
#include "app/scan/tests/test_support.h"
#include "app/scan/tests/worn_card.h"
#include "imaging/jpeg_encode.h"
#include "platform/priority.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingEmitter;
using testing::TempDir;

// Every found file has a slot of its own, at its id times this.
constexpr std::uint64_t kSlot = 64 << 10;

// Found files in slots; a read of a slot waits until the test opens it.
class GatedSource final : public Source {
 public:
  explicit GatedSource(Bytes bytes)
      : bytes_(std::move(bytes)), open_(bytes_.size() / kSlot, false), reads_(open_.size(), 0) {}

  std::uint64_t size() const override { return bytes_.size(); }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (offset >= bytes_.size() || buf.empty()) return std::size_t{0};
    const std::size_t slot = offset / kSlot;
    {
      std::unique_lock lock(mutex_);
      ++reads_[slot];
      ++reading_;
      max_reading_ = std::max(max_reading_, reading_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_[slot]; });
      --reading_;
    }
    changed_.notify_all();
    const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - offset);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }

  void open(std::size_t slot) {
    {
      std::lock_guard lock(mutex_);
      open_.at(slot) = true;
    }
    changed_.notify_all();
  }
  void open_all() {
    for (std::size_t slot = 0; slot < open_.size(); ++slot) open(slot);
  }
  // Waits (bounded) until `n` reads are held or under way.
  bool wait_reading(int n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kHangLimit, [&] { return reading_ == n; });
  }
  int reading() const {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  int max_reading() const {
    std::lock_guard lock(mutex_);
    return max_reading_;
  }
  int reads(std::size_t slot) const {
    std::lock_guard lock(mutex_);
    return reads_.at(slot);
  }

 private:
  const Bytes bytes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<bool> open_;
  mutable std::vector<int> reads_;
  mutable int reading_ = 0, max_reading_ = 0;
};

Bytes small_photo() {
  auto canvas = Image::blank(48, 32, PixelLayout::Rgb, SampleDepth::U8);
  EXPECT_TRUE(canvas);
  Image photo = std::move(canvas).value();
  for (std::size_t i = 0; i < photo.pixels.size(); ++i) {
    photo.pixels[i] = static_cast<std::uint8_t>(i * 7);
  }
  auto jpeg = encode_jpeg(photo);
  EXPECT_TRUE(jpeg);
  return jpeg.value();
}

enum class Content { Photo, Zeros };

// One scan with its files, the checker run on its own thread as the scan runner runs it.
class CheckerRig : public ::testing::Test {
 protected:
  void SetUp() override {
    events = testing::record_events(app, data, cache);
    app.now = clock.fn();
    app.on_check_pause_poll = pause_polls.hook();
    app.on_checker_pass = checker_passes.hook();
    scan = std::make_shared<Scan>(1, "card", std::nullopt, app.now());
  }
  void TearDown() override {
    if (source) source->open_all();
    ids->close();
    if (checker.joinable()) checker.join();
  }

  // Found file `id`, a photo that decodes or a run of zeros, in slot `id`.
  void add(std::uint64_t id, Content content) {
    const Bytes data = content == Content::Photo ? small_photo() : Bytes(1000, 0);
    ASSERT_LE(data.size(), kSlot);
    if (bytes.size() < (id + 1) * kSlot) bytes.resize((id + 1) * kSlot);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(id * kSlot));
    FoundFile f;
    f.id = id;
    f.name = "Recovered " + std::to_string(id) + ".jpg";
    f.ext = "jpg";
    f.kind = FileKind::Photo;
    f.size = data.size();
    f.extents = {{id * kSlot, data.size()}};
    f.found_by = FoundBy::DeepScan;
    scan->store_found(f);
  }
  // Small files 1..n checked first, so that the checker has seen checks take next to nothing.
  void warm_up(std::uint64_t n) {
    for (std::uint64_t id = 1; id <= n; ++id) {
      source->open(id);
      ids->send(id);
    }
    for (std::uint64_t id = 1; id <= n; ++id) ASSERT_TRUE(wait_decided(id)) << id;
  }

  void start(unsigned workers) {
    source = std::make_shared<GatedSource>(bytes);
    scan->set_source(source);
    app.check_workers = workers;
    checker = std::thread([this] {
      run_condition_checks(ids, app, scan, source);
      returned = true;
    });
  }
  void send(std::initializer_list<std::uint64_t> list) {
    for (std::uint64_t id : list) ids->send(id);
  }
  void finish() {
    ids->close();
    checker.join();
  }

  Condition condition(std::uint64_t id) const { return scan->found_file(id)->condition; }
  // Waits (bounded) until the file has a verdict.
  bool wait_decided(std::uint64_t id) const {
    return testing::eventually([&] { return condition(id) != Condition::Unchecked; }, 5ms);
  }
  // Waits (bounded) until n workers wait with no ids left for them: every id sent has been
  // taken, and those workers are done with theirs.
  bool wait_sleeping(unsigned n) const {
    return testing::eventually([&] { return ids->sleeping() == n; }, 5ms);
  }
  bool wait_batches(std::size_t n) {
    return events->wait_until([n](const auto& all) { return all.size() >= n; });
  }
  // The scan-checked payloads so far, each its updates' text.
  std::vector<std::string> batches() const {
    std::vector<std::string> out;
    for (const auto& e : events->events()) {
      EXPECT_EQ(e.name, "scan-checked");
      out.push_back(e.json()["updates"].dump());
    }
    return out;
  }

  TempDir data, cache;
  testing::ManualClock clock;
  testing::Passes pause_polls;
  testing::Passes checker_passes;
  std::shared_ptr<RecordingEmitter> events;
  AppHandle app;
  std::shared_ptr<Scan> scan;
  Bytes bytes;
  std::shared_ptr<GatedSource> source;
  std::shared_ptr<IdChannel> ids = std::make_shared<IdChannel>();
  std::thread checker;
  std::atomic<bool> returned{false};
};

class ChecksAtOnce : public CheckerRig, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ChecksAtOnce, AsManyAsTheWorkersAndNoMore) {
  const unsigned workers = GetParam();
  for (std::uint64_t id = 1; id <= 8; ++id) add(id, Content::Zeros);
  start(workers);
  send({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(source->wait_reading(static_cast<int>(workers)));
  // The checker has looked over its workers twice, each time offering the ids left waiting to
  // any worker that could take them.
  ASSERT_TRUE(checker_passes.wait_more(2));
  EXPECT_EQ(source->reading(), static_cast<int>(workers));
  int started = 0;
  for (std::size_t slot = 1; slot <= 8; ++slot) started += source->reads(slot);
  EXPECT_EQ(started, static_cast<int>(workers));

  source->open_all();
  finish();
  EXPECT_EQ(source->max_reading(), static_cast<int>(workers));
  for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_EQ(condition(id), Condition::Damaged) << id;
  // The clock never moved: one batch at the end, in the order the ids came.
  EXPECT_EQ(batches(), std::vector<std::string>{R"([[1,"damaged"],[2,"damaged"],[3,"damaged"],)"
                                                R"([4,"damaged"],[5,"damaged"],[6,"damaged"],)"
                                                R"([7,"damaged"],[8,"damaged"]])"});
}

INSTANTIATE_TEST_SUITE_P(Workers, ChecksAtOnce, ::testing::Values(1u, 3u, 5u));

TEST_F(CheckerRig, VerdictsGoOutAsTheyFinishWhateverTheOrder) {
  add(1, Content::Photo);
  add(2, Content::Zeros);
  add(3, Content::Photo);
  start(3);
  send({1, 2, 3});
  ASSERT_TRUE(source->wait_reading(3));

  // The last id's check finishes first and is sent alone, with no id arriving to prompt it.
  source->open(3);
  ASSERT_TRUE(wait_decided(3));
  clock.advance(200ms);
  ASSERT_TRUE(wait_batches(1));
  source->open(2);
  ASSERT_TRUE(wait_decided(2));
  clock.advance(200ms);
  ASSERT_TRUE(wait_batches(2));
  source->open(1);
  finish();
  EXPECT_EQ(batches(), (std::vector<std::string>{R"([[3,"intact"]])", R"([[2,"damaged"]])",
                                                 R"([[1,"intact"]])"}));
  EXPECT_EQ(condition(1), Condition::Intact);
}

TEST_F(CheckerRig, BatchesAtMostEvery150msOfTheAppsClock) {
  for (std::uint64_t id = 1; id <= 3; ++id) add(id, Content::Photo);
  start(2);
  source->open_all();
  send({1, 2});
  ASSERT_TRUE(wait_decided(1));
  ASSERT_TRUE(wait_decided(2));
  // The checker looks again every 150 ms of real time, reading the clock it goes by, which
  // has not moved.
  ASSERT_TRUE(clock.readings().wait_more(2));
  EXPECT_TRUE(batches().empty());
  clock.advance(149ms);
  ASSERT_TRUE(clock.readings().wait_more(2));
  EXPECT_TRUE(batches().empty());
  clock.advance(1ms);
  ASSERT_TRUE(wait_batches(1));
  EXPECT_EQ(batches(), std::vector<std::string>{R"([[1,"intact"],[2,"intact"]])"});

  send({3});
  ASSERT_TRUE(wait_decided(3));
  ASSERT_TRUE(clock.readings().wait_more(2));
  EXPECT_EQ(batches().size(), 1u);
  finish();
  EXPECT_EQ(batches(),
            (std::vector<std::string>{R"([[1,"intact"],[2,"intact"]])", R"([[3,"intact"]])"}));
}

// A file checked intact and waiting for its batch, found damaged meanwhile by a reader that met
// a patch of it that does not read: the interface heard "damaged" at once, and the batch after
// it says damaged too, never undoing it.
TEST_F(CheckerRig, AVerdictWaitingForItsBatchNeverFollowsADamageSentMeanwhile) {
  add(1, Content::Photo);
  add(2, Content::Photo);
  start(2);
  source->open_all();
  send({1, 2});
  ASSERT_TRUE(wait_decided(1));
  ASSERT_TRUE(wait_decided(2));
  EXPECT_TRUE(batches().empty());

  // A preview reads photo 1 through the scan's record and finds a sector of it that does not
  // read.
  auto worn = std::make_shared<carve_test::ScriptedSource>(bytes);
  worn->fail_range(kSlot + 512, kSlot + 1024);
  const auto record = lay_unreadable_sectors(app, scan, worn);
  Bytes photo(scan->found_file(1)->size);
  EXPECT_FALSE(record->read_exact_at(kSlot, photo).ok());
  ASSERT_TRUE(wait_batches(1));

  finish();
  EXPECT_EQ(batches(),
            (std::vector<std::string>{R"([[1,"damaged"]])", R"([[1,"damaged"],[2,"intact"]])"}));
  EXPECT_EQ(condition(1), Condition::Damaged);
}

TEST_F(CheckerRig, AStopLetsRunningChecksEndAndStartsNoMore) {
  for (std::uint64_t id = 1; id <= 6; ++id) add(id, Content::Zeros);
  start(2);
  send({1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(source->wait_reading(2));
  scan->stopped = true;
  ids->close();
  // Two workers still read the source: the checker looks at them twice and does not end
  // under them.
  ASSERT_TRUE(checker_passes.wait_more(2));
  EXPECT_FALSE(returned);

  source->open_all();
  checker.join();
  EXPECT_EQ(source->reading(), 0);
  EXPECT_EQ(condition(1), Condition::Damaged);
  EXPECT_EQ(condition(2), Condition::Damaged);
  for (std::uint64_t id = 3; id <= 6; ++id) {
    EXPECT_EQ(source->reads(id), 0) << id;
    EXPECT_EQ(condition(id), Condition::Unchecked) << id;
  }
  EXPECT_EQ(batches(), std::vector<std::string>{R"([[1,"damaged"],[2,"damaged"]])"});
}

TEST_F(CheckerRig, APauseHoldsNewChecksAndTheResumeLetsThemGo) {
  for (std::uint64_t id = 1; id <= 4; ++id) add(id, Content::Zeros);
  start(2);
  send({1, 2, 3, 4});
  ASSERT_TRUE(source->wait_reading(2));
  scan->paused = true;
  source->open_all();
  // The checks under way when the pause came finish; the others wait for the resume.
  ASSERT_TRUE(wait_decided(1));
  ASSERT_TRUE(wait_decided(2));
  // A worker with ids in hand looked at the pause twice and held on.
  ASSERT_TRUE(pause_polls.wait_total(2));
  EXPECT_EQ(source->reads(3), 0);
  EXPECT_EQ(source->reads(4), 0);
  EXPECT_EQ(condition(3), Condition::Unchecked);

  scan->paused = false;
  finish();
  EXPECT_EQ(condition(3), Condition::Damaged);
  EXPECT_EQ(condition(4), Condition::Damaged);
  EXPECT_EQ(batches(), std::vector<std::string>{R"([[1,"damaged"],[2,"damaged"],)"
                                                R"([3,"damaged"],[4,"damaged"]])"});
}

TEST_F(CheckerRig, AStopDuringAPauseEndsWithoutCheckingMore) {
  for (std::uint64_t id = 1; id <= 3; ++id) add(id, Content::Zeros);
  scan->paused = true;
  start(2);
  source->open_all();
  send({1, 2, 3});
  ASSERT_TRUE(pause_polls.wait_total(2));
  scan->stopped = true;
  finish();
  for (std::uint64_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(source->reads(id), 0) << id;
    EXPECT_EQ(condition(id), Condition::Unchecked) << id;
  }
  EXPECT_TRUE(events->events().empty());
}

TEST_F(CheckerRig, AFileInFlightIsCheckedOnceAndADamagedFindingStands) {
  add(1, Content::Photo);
  add(2, Content::Zeros);
  start(3);
  send({1, 1, 2, 1});
  ASSERT_TRUE(source->wait_reading(2));
  // The third worker has taken the ids sent again and gone to wait for more.
  ASSERT_TRUE(wait_sleeping(1));
  EXPECT_EQ(source->reads(1), 1);
  EXPECT_EQ(source->reading(), 2);

  // A preview finds the photo damaged while the checker is still reading it.
  scan->set_condition(1, Condition::Damaged);
  source->open_all();
  finish();
  EXPECT_EQ(condition(1), Condition::Damaged);
  EXPECT_EQ(batches(), std::vector<std::string>{R"([[2,"damaged"]])"});
}

TEST_F(CheckerRig, ManySmallFilesOnManyWorkersAreEachCheckedOnce) {
  constexpr std::uint64_t kFiles = 300;
  for (std::uint64_t id = 1; id <= kFiles; ++id) add(id, Content::Zeros);
  start(4);
  source->open_all();
  for (std::uint64_t id = 1; id <= kFiles; ++id) ids->send(id);
  // Sent again while the first checks run: each file is still read once.
  for (std::uint64_t id = 1; id <= kFiles; id += 7) ids->send(id);
  finish();
  json expected = json::array();
  for (std::uint64_t id = 1; id <= kFiles; ++id) {
    EXPECT_EQ(source->reads(id), 1) << id;
    EXPECT_EQ(condition(id), Condition::Damaged) << id;
    expected.push_back(json::array({id, "damaged"}));
  }
  EXPECT_EQ(batches(), std::vector<std::string>{expected.dump()});
}

TEST_F(CheckerRig, TheFilesTakenWithASlowOneAreStillEachCheckedOnce) {
  constexpr std::uint64_t kWarm = 200;
  for (std::uint64_t id = 1; id <= kWarm + 4; ++id) add(id, Content::Zeros);
  const std::uint64_t slow = kWarm + 1;
  start(2);
  warm_up(kWarm);
  for (std::uint64_t id = slow + 1; id <= slow + 3; ++id) source->open(id);

  // Sent together, so that one worker takes them together, and far slower than they seemed:
  // the rest of that batch goes back for any worker.
  send({slow, slow + 1, slow + 2, slow + 3});
  ASSERT_TRUE(source->wait_reading(1));
  // The check is held well past what a batch may take; the time is what the worker measures,
  // so a slower machine only makes it longer.
  std::this_thread::sleep_for(50ms);
  source->open(slow);
  finish();
  for (std::uint64_t id = slow; id <= slow + 3; ++id) {
    EXPECT_EQ(source->reads(id), 1) << id;
    EXPECT_EQ(condition(id), Condition::Damaged) << id;
  }
}

TEST_F(CheckerRig, AStalledCheckDoesNotHoldUpTheFilesAfterIt) {
  constexpr std::uint64_t kWarm = 200;
  for (std::uint64_t id = 1; id <= kWarm + 2; ++id) add(id, Content::Zeros);
  const std::uint64_t stalled = kWarm + 1, after = kWarm + 2;
  start(2);
  warm_up(kWarm);
  source->open(after);

  // A check far slower than the ones before; the other worker has long gone to sleep.
  send({stalled});
  ASSERT_TRUE(source->wait_reading(1));
  ASSERT_TRUE(wait_sleeping(1));
  send({after});
  EXPECT_TRUE(wait_decided(after));
  EXPECT_EQ(source->reading(), 1);

  source->open(stalled);
  finish();
  EXPECT_EQ(condition(stalled), Condition::Damaged);
}

// A whole scan of the FAT32 test card with its checks on several workers comes to the same
// conditions as checking its files one at a time, and sends each before the scan's end.
TEST(CheckerOnACard, SameConditionsOnOneWorkerOrMany) {
  TempDir fixtures, data, cache;
  const std::string card = (fixtures.path() / "card.img").string();
  ASSERT_TRUE(testing::copy_of_card(card));
  // Its photos are whole; two broken ones beside them.
  const Bytes photo = small_photo();
  const std::pair<std::string, Bytes> broken[] = {
      {"cut.jpg",
       Bytes(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2))},
      {"blank.jpg", Bytes(4096, 0)}};
  for (const auto& [name, content] : broken) {
    const auto local = fixtures.path() / name;
    testing::write_text(local, std::string(content.begin(), content.end()));
    ASSERT_TRUE(testing::run_command({"mcopy", "-i", card, local.string(), "::" + name}));
  }
  AppHandle app;
  auto events = testing::record_events(app, data, cache);
  app.image_tool = {TSN_IMGTOOL_PATH, testing::kHangLimit};
  app.check_workers = 4;
  AppState state;
  const std::uint32_t id = start_scan(state, app, {ScanTarget::Type::Image, "", "", card});
  ASSERT_TRUE(events->wait_for_final());
  const auto all = events->events();
  EXPECT_EQ(all.back().name, "scan-progress");
  std::map<std::uint64_t, std::string> sent;
  for (const auto& e : all) {
    if (e.name != "scan-checked") continue;
    const json checked = e.json();
    for (const auto& u : checked["updates"]) sent[u[0]] = u[1];
  }

  const auto scan = find_scan(state, id).value();
  std::vector<FoundFile> files = scan->files_snapshot();
  std::vector<Condition> stored;
  for (FoundFile& f : files) {
    stored.push_back(f.condition);
    f.condition = Condition::Unchecked;
  }
  const auto one = check_files(app, *scan->source(), files, 1);
  EXPECT_EQ(check_files(app, *scan->source(), files, 4), one);
  std::set<Condition> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(stored[i], one[i].value_or(Condition::Unchecked)) << files[i].name;
    if (one[i]) {
      EXPECT_EQ(sent[files[i].id], condition_name(*one[i])) << files[i].name;
    }
    seen.insert(stored[i]);
  }
  EXPECT_TRUE(seen.count(Condition::Intact));
  EXPECT_TRUE(seen.count(Condition::Damaged));
}

class CheckerOnAWornCard : public testing::ImageToolSamples {
 protected:
  static Bytes sample_bytes(const char* name) {
    const std::string text = testing::read_text(sample(name));
    return Bytes(text.begin(), text.end());
  }
};

// A file holding a sector that does not read is damaged and the checker goes on to the files
// after it; the other files, one of them ending right before a bad sector, get the verdicts
// their own bytes give, whichever of the workers checks them. None means no verdict is stored
// or sent.
TEST_F(CheckerOnAWornCard, AnUnreadableSectorDamagesOnlyTheFileThatHoldsIt) {
  using testing::BadSector;
  constexpr Condition kIntact = Condition::Intact, kDamaged = Condition::Damaged;
  struct Row {
    testing::WornFile file;
    std::optional<Condition> verdict;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  const Bytes dng = sample_bytes("photo.dng");
  const Case cases[] = {
      {"photos",
       {{{"IMG_0001.JPG", testing::worn_photo(320, 240, 1)}, kIntact},
        {{"IMG_0002.JPG", testing::worn_photo(320, 240, 2), BadSector::Inside}, kDamaged},
        {{"IMG_0003.JPG", testing::worn_photo(320, 240, 3), BadSector::JustPast}, kIntact}}},
      {"documents and a film",
       {{{"report.docx", testing::worn_document(1), BadSector::Inside}, kDamaged},
        {{"clip.mp4", carve_test::camera_mp4(200'000), BadSector::JustPast}, std::nullopt},
        {{"notes.docx", testing::worn_document(2), BadSector::JustPast}, kIntact}}},
      {"photos only the image tool reads",
       {{{"IMG_0004.DNG", dng, BadSector::Inside}, kDamaged},
        {{"IMG_0005.DNG", dng, BadSector::JustPast}, kIntact},
        {{"IMG_0006.HEIC", sample_bytes("photo.heic"), BadSector::Inside}, kDamaged}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, cache;
    AppHandle app;
    auto events = testing::record_events(app, data, cache);
    app.image_tool = {TSN_IMGTOOL_PATH, testing::kHangLimit};
    app.check_workers = 2;
    std::vector<testing::WornFile> files;
    for (const Row& row : c.rows) files.push_back(row.file);
    const testing::WornCard card = testing::worn_card(files);
    auto scan = std::make_shared<Scan>(1, "card", std::nullopt, SteadyClock::now());
    card.load(*scan);
    auto ids = std::make_shared<IdChannel>();
    for (const FoundFile& f : card.found) ids->send(f.id);
    ids->close();
    run_condition_checks(ids, app, scan, card.source);

    std::map<std::uint64_t, std::string> sent;
    for (const auto& e : events->events()) {
      const json checked = e.json();
      for (const auto& u : checked["updates"]) sent[u[0]] = u[1];
    }
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const FoundFile& f = card.found[i];
      SCOPED_TRACE(f.name);
      const std::optional<Condition> want = c.rows[i].verdict;
      EXPECT_EQ(scan->found_file(f.id)->condition, want.value_or(Condition::Unchecked));
      if (want) {
        EXPECT_EQ(sent[f.id], condition_name(*want));
      } else {
        EXPECT_FALSE(sent.count(f.id));
      }
    }
  }
}

// How a thread stands with the kernel: its nice value and scheduling policy.
using Standing = std::pair<int, int>;

Standing this_thread_standing() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  EXPECT_EQ(errno, 0);
  return {nice, ::sched_getscheduler(::gettid())};
}

// The found files' bytes, read back with a note of how each reading thread stood.
class StandingSource final : public Source {
 public:
  explicit StandingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    {
      std::lock_guard lock(mutex_);
      readers_.insert(this_thread_standing());
    }
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - offset);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }
  std::set<Standing> readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }

 private:
  const Bytes bytes_;
  mutable std::mutex mutex_;
  mutable std::set<Standing> readers_;
};

class CheckStanding : public testing::ImageToolSamples {};

// However much the checks cost, the scan's own thread, which runs the deep pass, comes first:
// every check, and the image tool each starts, runs behind it.
TEST_F(CheckStanding, ChecksAndTheToolTheyStartRunBehindTheScan) {
  const std::string heic = testing::read_text(sample("photo.heic"));
  Bytes bytes(kSlot, 0);
  const Bytes photo = small_photo();
  std::copy(photo.begin(), photo.end(), bytes.begin());
  bytes.insert(bytes.end(), heic.begin(), heic.end());
  auto scan = std::make_shared<Scan>(1, "card", std::nullopt, SteadyClock::now());
  const auto store = [&](std::uint64_t id, const char* ext, Extent extent) {
    FoundFile f;
    f.id = id;
    f.name = fmt::format("Recovered {}.{}", id, ext);
    f.ext = ext;
    f.kind = FileKind::Photo;
    f.size = extent.len;
    f.extents = {extent};
    f.found_by = FoundBy::DeepScan;
    scan->store_found(f);
  };
  store(1, "jpg", {0, photo.size()});
  store(2, "heic", {kSlot, heic.size()});
  auto source = std::make_shared<StandingSource>(std::move(bytes));
  scan->set_source(source);

  TempDir data, cache, dir;
  AppHandle app;
  auto events = testing::record_events(app, data, cache);
  app.check_workers = 2;
  // The stand-in tool notes how it stands and finds the photo undecodable.
  const auto log = dir.path() / "standing";
  app.image_tool = {
      testing::write_script(dir.path() / "tool", fmt::format("read -r line < /proc/$$/stat\n"
                                                             "set -- $line\n"
                                                             "echo ${{19}} ${{41}} >> '{}'\n"
                                                             "exit 1",
                                                             log.string())),
      30s};

  const Standing scans = this_thread_standing();
  auto ids = std::make_shared<IdChannel>();
  ids->send(1);
  ids->send(2);
  ids->close();
  std::thread([&] { run_condition_checks(ids, app, scan, source); }).join();

  const Standing behind{std::max(scans.first, kBackgroundNice), SCHED_BATCH};
  EXPECT_EQ(source->readers(), std::set<Standing>{behind});
  EXPECT_EQ(testing::read_text(log), fmt::format("{} {}\n", behind.first, behind.second));
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Intact);
  EXPECT_EQ(scan->found_file(2)->condition, Condition::Damaged);
  EXPECT_EQ(this_thread_standing(), scans);
}

}  // namespace
}  // namespace tsn
