// The scan service's side of a card's unreadable sectors: the record a scan reads its card
// through marks damaged the listed files that hold a patch it finds and tells the interface,
// whichever thread read into the patch; a file listed once its patch is known is listed damaged.
#include "app/scan/internal/runner.h"
#include "app/scan/internal/sink.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app/scan/tests/test_support.h"
#include "app/scan/tests/worn_card.h"
#include "engine/unreadable_sectors.h"

namespace tsn {
namespace {

using nlohmann::json;
using testing::BadSector;
using testing::RecordingEmitter;
using testing::TempDir;

// Reads the whole card through the record in the pieces a pass reads it in, as a walk of it
// would: every patch on it is then known.
void read_card(const UnreadableSectors& record) {
  Bytes piece(64 << 10);
  for (std::uint64_t at = 0; at < record.size(); at += piece.size()) {
    const std::uint64_t len = std::min<std::uint64_t>(piece.size(), record.size() - at);
    ASSERT_TRUE(record.read_around(at, std::span(piece.data(), len)));
  }
}

// Every update of the scan-checked events so far, by file id, and how many events there were.
std::map<std::uint64_t, std::string> checked(const RecordingEmitter& events, int* count = nullptr) {
  std::map<std::uint64_t, std::string> out;
  if (count) *count = 0;
  for (const auto& e : events.events()) {
    if (e.name != "scan-checked") continue;
    if (count) ++*count;
    const json j = e.json();
    EXPECT_EQ(j["scan_id"], 7);
    for (const json& u : j["updates"]) out[u[0].get<std::uint64_t>()] = u[1].get<std::string>();
  }
  return out;
}

class UnreadablePatches : public ::testing::Test {
 protected:
  void SetUp() override {
    events = testing::record_events(app, data, cache);
    scan = std::make_shared<Scan>(7, "card", std::nullopt, app.now());
  }

  TempDir data, cache;
  AppHandle app;
  std::shared_ptr<RecordingEmitter> events;
  std::shared_ptr<Scan> scan;
};

// Files listed before the pass reads the card: those whose own bytes hold a sector that does
// not read become damaged, whatever they were, one update for each patch; a file whose last
// cluster runs on over a bad sector past its end, and a sound one, are left as they were. The
// reads are made on a thread of their own, as a check's or a copy's are.
TEST_F(UnreadablePatches, APatchFoundDamagesTheListedFilesThatHoldItAndTellsTheInterface) {
  struct Row {
    testing::WornFile file;
    Condition listed;
    Condition after;
  };
  const Row rows[] = {
      {{"IMG_0001.JPG", testing::worn_photo(320, 240, 1)},
       Condition::Unchecked,
       Condition::Unchecked},
      {{"IMG_0002.JPG", testing::worn_photo(320, 240, 2), BadSector::Inside},
       Condition::Intact,
       Condition::Damaged},
      {{"IMG_0003.JPG", testing::worn_photo(320, 240, 3), BadSector::JustPast},
       Condition::Intact,
       Condition::Intact},
      {{"report.docx", testing::worn_document(4), BadSector::Inside},
       Condition::Unchecked,
       Condition::Damaged},
  };
  std::vector<testing::WornFile> files;
  for (const Row& row : rows) files.push_back(row.file);
  testing::WornCard card = testing::worn_card(files);
  for (std::size_t i = 0; i < card.found.size(); ++i) card.found[i].condition = rows[i].listed;
  card.load(*scan);
  const auto record = lay_unreadable_sectors(app, scan, card.source);
  scan->set_source(record);

  std::thread reader([&record] { read_card(*record); });
  reader.join();
  for (std::size_t i = 0; i < card.found.size(); ++i) {
    SCOPED_TRACE(rows[i].file.name);
    EXPECT_EQ(scan->found_file(i + 1)->condition, rows[i].after);
  }
  int sent = 0;
  EXPECT_EQ(checked(*events, &sent),
            (std::map<std::uint64_t, std::string>{{2, "damaged"}, {4, "damaged"}}));
  EXPECT_EQ(sent, 2);

  // Read again, the same patches are neither looked for nor told of twice.
  read_card(*record);
  checked(*events, &sent);
  EXPECT_EQ(sent, 2);
}

// The record holds its scan weakly: a scan that is gone leaves a reader of its card (a copy
// still under way) to find patches with nothing to mark.
TEST_F(UnreadablePatches, ARecordOutlivingItsScanMarksNothing) {
  const testing::WornCard card =
      testing::worn_card({{"IMG_0001.JPG", testing::worn_photo(320, 240, 1), BadSector::Inside}});
  card.load(*scan);
  const auto record = lay_unreadable_sectors(app, scan, card.source);
  scan->set_source(record);
  const std::weak_ptr<Scan> gone = scan;
  scan.reset();
  EXPECT_TRUE(gone.expired());
  read_card(*record);
  EXPECT_EQ(record->patches().size(), 1u);
  EXPECT_TRUE(checked(*events).empty());
}

// A walk that lists a file after the pass found sectors of it that do not read: the file is
// listed damaged (in its scan-found as in the scan), while one whose last cluster only runs on
// over a bad sector, and a sound one, are listed as found. No verdict is sent for them.
TEST_F(UnreadablePatches, AFileListedAfterItsPatchWasFoundIsListedDamaged) {
  const testing::WornCard card =
      testing::worn_card({{"IMG_0001.JPG", testing::worn_photo(320, 240, 1), BadSector::Inside},
                          {"IMG_0002.JPG", testing::worn_photo(320, 240, 2), BadSector::JustPast},
                          {"IMG_0003.JPG", testing::worn_photo(320, 240, 3)}});
  const auto record = lay_unreadable_sectors(app, scan, card.source);
  scan->set_source(record);
  read_card(*record);
  ASSERT_EQ(record->patches().size(), 2u);

  ScanProgress progress(scan, app);
  ScanSink sink;
  sink.scan = scan;
  sink.progress = &progress;
  sink.source = record;
  sink.app = app;
  sink.last_save = sink.last_batch = app.now();
  sink.source_size = record->size();
  sink.ids = std::make_shared<IdChannel>();
  for (const FoundFile& f : card.found) on_scan_event(sink, scan_event::Found{f});
  emit_scan_found(app, *scan, sink.batch);

  const Condition expected[] = {Condition::Damaged, Condition::Unchecked, Condition::Unchecked};
  std::map<std::uint64_t, std::string> listed;
  for (const auto& e : events->events()) {
    if (e.name != "scan-found") continue;
    const json j = e.json();
    for (const json& f : j["files"]) {
      listed[f["id"].get<std::uint64_t>()] = f["condition"].get<std::string>();
    }
  }
  EXPECT_EQ(listed, (std::map<std::uint64_t, std::string>{
                        {1, "damaged"}, {2, "unchecked"}, {3, "unchecked"}}));
  for (std::size_t i = 0; i < card.found.size(); ++i) {
    EXPECT_EQ(scan->found_file(i + 1)->condition, expected[i]) << card.found[i].name;
  }
  EXPECT_TRUE(checked(*events).empty());
}

}  // namespace
}  // namespace tsn
