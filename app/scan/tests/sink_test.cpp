#include "app/scan/internal/sink.h"

#include <gtest/gtest.h>

#include "app/scan/json_forms.h"
#include "app/scan/session.h"
#include "app/scan/tests/test_support.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ManualClock;
using testing::RecordingEmitter;
using testing::TempDir;

FoundFile found(std::uint64_t id) {
  FoundFile f;
  f.id = id;
  f.name = "IMG_" + std::to_string(id) + ".JPG";
  f.ext = "jpg";
  return f;
}

// One scan's sink on a 1000-byte source, driven by hand.
struct SinkRig {
  ManualClock clock;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  AppHandle app;
  std::shared_ptr<Scan> scan;
  std::unique_ptr<ScanProgress> progress;
  ScanSink sink;

  SinkRig() {
    app.events = events;
    app.now = clock.fn();
    scan = std::make_shared<Scan>(7, "card", std::nullopt, app.now());
    progress = std::make_unique<ScanProgress>(scan, app);
    sink.scan = scan;
    sink.progress = progress.get();
    sink.source = std::make_shared<VecSource>(Bytes(1000));
    sink.app = app;
    sink.last_save = sink.last_batch = app.now();
    sink.source_size = 1000;
    sink.ids = std::make_shared<IdChannel>();
  }
  void send(ScanEvent e) { on_scan_event(sink, std::move(e)); }

  // "progress:<phase>:<done>" or "found:<ids…>" per event, in order.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : events->events()) {
      const json j = e.json();
      if (e.name == "scan-progress") {
        out.push_back("progress:" + j["phase"].get<std::string>() + ":" + j["done"].dump());
      } else if (e.name == "scan-found") {
        std::string ids = "found:";
        for (const auto& f : j["files"]) ids += f["id"].dump() + ",";
        out.push_back(ids);
      }
    }
    return out;
  }
};

TEST(Sink, EventsAreThrottledTo150MsAndPhasesGoAtOnce) {
  SinkRig rig;
  rig.send(scan_event::PhaseStarted{false});
  rig.send(scan_event::Found{found(1)});  // less than 150 ms after the batch check: waits
  rig.clock.advance(150ms);
  rig.send(scan_event::Found{found(2)});  // sends 1 and 2
  rig.clock.advance(100ms);
  rig.send(scan_event::Found{found(3)});  // waits, and goes before the deep phase
  rig.send(scan_event::PhaseFinished{false});
  rig.send(scan_event::PhaseStarted{true});
  rig.clock.advance(100ms);
  rig.send(scan_event::Progress{8388608});  // 100 ms after the last progress: nothing
  rig.clock.advance(49ms);
  rig.send(scan_event::Progress{16777216});  // 149 ms: nothing
  rig.clock.advance(1ms);
  rig.send(scan_event::Progress{25165824});  // 150 ms: the newest position
  EXPECT_EQ(rig.summary(), (std::vector<std::string>{"progress:quick:0", "found:1,2,", "found:3,",
                                                     "progress:deep:0", "progress:deep:25165824"}));
  const auto last = rig.events->events().back().json();
  // Counted from the phase's first report: 16 MiB in 150 ms.
  EXPECT_DOUBLE_EQ(last["rate"].get<double>(), 16777216.0 / 0.15);
  EXPECT_EQ(last["total"], 1000);
  EXPECT_EQ(last["elapsed_ms"], 400);
  EXPECT_EQ(last["volume"], nullptr);
  EXPECT_TRUE(rig.sink.deep_started);
  // Every stored file can be looked up, and its id went to the checker.
  EXPECT_EQ(rig.scan->found_file(3)->name, "IMG_3.JPG");
  rig.sink.ids->close();
  std::vector<std::uint64_t> queued;
  while (auto id = rig.sink.ids->receive()) queued.push_back(*id);
  EXPECT_EQ(queued, (std::vector<std::uint64_t>{1, 2, 3}));
}

// A batch goes out as the text the scan-found document of its files would be.
TEST(Sink, FoundBatchIsSentAsTheDocumentsText) {
  SinkRig rig;
  std::vector<FoundFile> files = {found(1), found(2), found(3)};
  files[1].folder = {"DCIM", "100 \"été\""};
  files[1].extents = {{512, 10}, {4096, 7}};
  files[2].name = "bad\xff.jpg";
  files[2].modified = "2021-07-04T09:05:30";
  for (const FoundFile& f : files) rig.send(scan_event::Found{f});
  emit_scan_found(rig.app, *rig.scan, rig.sink.batch);
  EXPECT_TRUE(rig.sink.batch.empty());
  emit_scan_found(rig.app, *rig.scan, rig.sink.batch);  // an empty batch sends nothing

  OrderedJson expected = OrderedJson::object();
  expected["scan_id"] = 7;
  expected["files"] = OrderedJson::array();
  for (const FoundFile& f : files) expected["files"].push_back(found_file_json(f));
  ASSERT_EQ(rig.events->events().size(), 1u);
  EXPECT_EQ(rig.events->events()[0].payload, dump_compact(expected));
  // The scan holds the records themselves.
  EXPECT_EQ(rig.scan->files_snapshot(), files);
}

TEST(Sink, ProgressFormAndTheFirstVolume) {
  SinkRig rig;
  Volume v;
  v.offset = 1048576;
  v.size = 1000;
  v.fs = FsKind::Fat32;
  v.serial = 0x5453E001;
  Volume other = v;
  other.serial = 1;
  rig.send(scan_event::Volume{v});
  rig.send(scan_event::Volume{other});
  rig.clock.advance(1234ms);
  rig.send(scan_event::PhaseStarted{false});
  EXPECT_EQ(rig.events->events().back().payload,
            R"({"scan_id":7,"phase":"quick","done":0,"total":1000,"rate":0.0,"elapsed_ms":1234,)"
            R"("error":null,"volume":{"offset":1048576,"size":1000,"fs":"fat32","label":null,)"
            R"("serial":1414782977},"resumed":false})");
}

TEST(Sink, AResumedPositionIsNotCountedAsSpeed) {
  SinkRig rig;
  rig.progress->resumed = true;
  rig.send(scan_event::PhaseStarted{true});
  rig.clock.advance(1000ms);
  rig.send(scan_event::Progress{1'000'000'000});
  const auto last = rig.events->events().back().json();
  EXPECT_EQ(last["done"], 1'000'000'000);
  EXPECT_EQ(last["rate"], 0.0);
  EXPECT_EQ(last["resumed"], true);
}

// At most every five seconds, and a save that took long puts the next one further away: two
// seconds of saving, ten seconds from the start of one to the next.
TEST(Sink, SessionIsRewrittenAtMostEveryFiveSeconds) {
  struct Case {
    std::chrono::milliseconds last_took;
    std::chrono::milliseconds gap;
  };
  for (const Case c : {Case{0ms, 5000ms}, Case{2000ms, 10000ms}}) {
    SCOPED_TRACE(c.last_took.count());
    SinkRig rig;
    TempDir data;
    const auto path = session_path(data.path(), 0xAB, 1000);
    rig.sink.session = SessionKey{0xAB, path};
    rig.send(scan_event::PhaseStarted{true});
    rig.send(scan_event::Found{found(1)});
    rig.sink.last_save_took = c.last_took;
    rig.clock.advance(c.gap - 1ms);
    rig.send(scan_event::Progress{512});
    EXPECT_FALSE(std::filesystem::exists(path));
    rig.clock.advance(1ms);
    rig.send(scan_event::Progress{1000});
    auto saved = load_session(path, 1000);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value().deep_done, 1000u);
    EXPECT_EQ(saved.value().serial, 0xABu);
    ASSERT_EQ(saved.value().files.size(), 1u);
    // That save took no time on the test's clock.
    EXPECT_EQ(rig.sink.last_save_took, SteadyClock::duration::zero());
  }
}

}  // namespace
}  // namespace tsn
