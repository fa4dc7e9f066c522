/*
 * Runs the dispatcher through TestApp. app.call sends one command from a window and returns its
 * single answer, while route_call and invoke_handler are driven directly with an Answers collector
 * when a test needs the raw call. The cases pin the exact answer texts for unknown names, argument
 * reading, scans and their files, tasks, destinations, site opening, reveal, history, accounts and
 * the plug-in allow list. PhotosInTurn is a card whose first read of each photo waits on Turns, so
 * the tests can see in which order previews reach the card while the runtime's thread cap is full.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "test_app.h"
#include "testing/threads.h"
#include "testing/turns.h"

namespace tsn {
namespace {

using testing::Answers;
using testing::TestApp;

// An error answer with the given text.
Answer err(std::string text) {
  return Answer::error(std::move(text));
}
// An ok answer holding this exact JSON text, so comparisons check the serialised bytes, key order
// included.
Answer ok(std::string json) {
  return Answer{true, std::move(json)};
}

// The text every argument-reading failure has: the key, the command and the reason.
std::string arg_error(std::string_view key, std::string_view cmd, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

// args holds JSON text, parsed per case before the call.
struct Case {
  const char* cmd;
  const char* args;  // JSON
  Answer expected;
};

// Each case is one call on a fresh copy of its parsed arguments. Scan 1 exists, so the other scan
// ids check the "no longer open" path. Answers from task commands are compared too, through
// app.call.
TEST(Dispatcher, AnswersEveryCallExactlyOnceWithTheExactText) {
  TestApp app;
  app.add_scan(1, "Card");
  const std::vector<Case> cases = {
      // Names: exact bytes only, no case folding, no trimming, no prefixes.
      {"Stop_scan", R"({"scanId":1})", err("Command Stop_scan not found")},
      {"stop_scaN", R"({"scanId":1})", err("Command stop_scaN not found")},
      {"stop_scan ", R"({"scanId":1})", err("Command stop_scan  not found")},
      {"stop", "{}", err("Command stop not found")},
      {"", "{}", err("Command  not found")},
      {"list_sourcez", "{}", err("Command list_sourcez not found")},
      {"check_updates", "{}", err("Command check_updates not found")},
      // Enhancement: its status never changes, and stopping a job that is not running is no
      // error.
      {"enhance_status", "{}", ok(R"({"local":true,"cloud":false})")},
      {"enhance_stop", R"({"job":1})", ok("null")},
      {"enhance_stop", R"({"job":4294967295})", ok("null")},
      {"enhance_stop", "{}",
       err(arg_error("job", "enhance_stop", "command enhance_stop missing required key job"))},
      // Arguments: missing, null, wrong type, negative, fractional, out of range.
      {"stop_scan", "{}",
       err(arg_error("scanId", "stop_scan", "command stop_scan missing required key scanId"))},
      {"stop_scan", R"({"scanid":1})",
       err(arg_error("scanId", "stop_scan", "command stop_scan missing required key scanId"))},
      {"stop_scan", R"({"scanId":null})",
       err(arg_error("scanId", "stop_scan", "invalid type: null, expected u32"))},
      {"stop_scan", R"({"scanId":"1"})",
       err(arg_error("scanId", "stop_scan", R"(invalid type: string "1", expected u32)"))},
      {"stop_scan", R"({"scanId":-1})",
       err(arg_error("scanId", "stop_scan", "invalid value: integer `-1`, expected u32"))},
      {"stop_scan", R"({"scanId":1.5})",
       err(arg_error("scanId", "stop_scan", "invalid type: floating point `1.5`, expected u32"))},
      {"stop_scan", R"({"scanId":2.0})",
       err(arg_error("scanId", "stop_scan", "invalid type: floating point `2.0`, expected u32"))},
      {"stop_scan", R"({"scanId":4294967296})",
       err(arg_error("scanId", "stop_scan", "invalid value: integer `4294967296`, expected u32"))},
      {"stop_scan", R"({"scanId":true})",
       err(arg_error("scanId", "stop_scan", "invalid type: boolean `true`, expected u32"))},
      {"stop_scan", R"({"scanId":[1]})",
       err(arg_error("scanId", "stop_scan", "invalid type: sequence, expected u32"))},
      {"stop_scan", R"({"scanId":{}})",
       err(arg_error("scanId", "stop_scan", "invalid type: map, expected u32"))},
      {"stop_scan", R"({"scanId":4294967295})", err("That scan is no longer open.")},
      {"stop_scan", R"({"scanId":0})", err("That scan is no longer open.")},
      {"stop_scan", R"({"scanId":1,"extra":"ignored"})", Answer::null()},
      {"set_paused", R"({"scanId":1,"paused":false})", Answer::null()},
      {"set_paused", R"({"scanId":9,"paused":true})", err("That scan is no longer open.")},
      // Arguments are read before the scan is looked up.
      {"set_paused", R"({"scanId":9})",
       err(arg_error("paused", "set_paused", "command set_paused missing required key paused"))},
      {"set_paused", R"({"scanId":1,"paused":"yes"})",
       err(arg_error("paused", "set_paused", R"(invalid type: string "yes", expected a boolean)"))},
      {"set_paused", R"({"paused":true})",
       err(arg_error("scanId", "set_paused", "command set_paused missing required key scanId"))},
      {"start_scan", "{}",
       err(arg_error("target", "start_scan", "command start_scan missing required key target"))},
      {"start_scan", R"({"target":{"type":"device","name":"SD card"}})",
       err(arg_error("target", "start_scan", "missing field `bsd`"))},
      {"start_scan", R"({"target":{"type":"disk","path":"/x"}})",
       err(arg_error("target", "start_scan",
                     "unknown variant `disk`, expected `device` or `image`"))},
      {"start_scan", R"({"target":null})",
       err(arg_error("target", "start_scan",
                     "invalid type: null, expected internally tagged enum ScanTarget"))},
      {"preview", R"({"scanId":1,"fileId":-1,"maxPx":64})",
       err(arg_error("fileId", "preview", "invalid value: integer `-1`, expected u64"))},
      {"preview", R"({"scanId":1,"fileId":1})",
       err(arg_error("maxPx", "preview", "command preview missing required key maxPx"))},
      {"preview", R"({"scanId":1,"fileId":1,"maxPx":1.5})",
       err(arg_error("maxPx", "preview", "invalid type: floating point `1.5`, expected u32"))},
      {"preview", R"({"scanId":9,"fileId":1,"maxPx":64})", err("That scan is no longer open.")},
      {"preview", R"({"scanId":1,"fileId":1,"maxPx":64})",
       err("The scan has not started reading yet.")},
      {"scan_files", R"({"scanId":"x"})",
       err(arg_error("scanId", "scan_files", R"(invalid type: string "x", expected u32)"))},
      {"scan_files", R"({"scanId":7})", err("That scan is no longer open.")},
      {"scan_files", R"({"scanId":1})", ok("[]")},
      {"default_destination", "{}",
       err(arg_error("scanId", "default_destination",
                     "command default_destination missing required key scanId"))},
      {"default_destination", R"({"scanId":3})", err("That scan is no longer open.")},
      {"describe_folder", R"({"path":7})",
       err(arg_error("path", "describe_folder", "invalid type: integer `7`, expected a string"))},
      {"describe_folder", R"({"path":null})",
       err(arg_error("path", "describe_folder", "invalid type: null, expected a string"))},
      {"reveal", "{}",
       err(arg_error("path", "reveal", "command reveal missing required key path"))},
      {"open_site", R"({"path":false})",
       err(arg_error("path", "open_site", "invalid type: boolean `false`, expected a string"))},
      {"account_send_code", "{}",
       err(arg_error("email", "account_send_code",
                     "command account_send_code missing required key email"))},
      {"account_verify", R"({"challenge":"c"})",
       err(arg_error("code", "account_verify",
                     "command account_verify missing required key code"))},
      {"account_verify", R"({"code":"1"})",
       err(arg_error("challenge", "account_verify",
                     "command account_verify missing required key challenge"))},
      {"past_recoveries", "[]", ok("[]")},
      // The drive commands are tasks; their answers are the same texts.
      {"list_sources", R"({"ignored":1})",
       ok(R"([{"id":"mmcblk0","name":"EOS_DIGITAL","kind":"sd_card",)"
          R"("detail":"SD card · FAT32 · Built-in reader","total":31914983424,)"
          R"("used":1910789120,"chance":"high","internal":false},)"
          R"({"id":"nvme0n1","name":"Computer","kind":"this_mac","detail":"Internal SSD · ext4",)"
          R"("total":500000000000,"used":null,"chance":"low","internal":true}])")},
      {"folder_target", "{}",
       err(arg_error("path", "folder_target", "command folder_target missing required key path"))},
      {"folder_target", R"({"path":null})",
       err(arg_error("path", "folder_target", "invalid type: null, expected a string"))},
      {"folder_target", R"({"path":["/media"]})",
       err(arg_error("path", "folder_target", "invalid type: sequence, expected a string"))},
      {"folder_target", R"({"path":"/srv/share"})",
       err("That folder is not on a drive Tessarin can scan.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.cmd, c.args));
    EXPECT_EQ(app.call(c.cmd, Json::parse(c.args)), c.expected);
  }
  // One answer per call, no more, also from the task commands: once their tasks are over
  // nothing is left to answer again.
  app.runtime.wait_idle();
  // app.answers counts every answer given during the loop; equal to the number of cases, it shows
  // no call was answered twice or left unanswered.
  EXPECT_EQ(app.answers.count(), cases.size());
}

// The bridges hand the dispatcher the page's message as read from its text, so a key the text
// repeats reaches the reader of the argument that holds it.
TEST(Dispatcher, AKeyThePageRepeatsIsRefusedByTheArgumentThatHoldsIt) {
  TestApp app;
  app.add_scan(1, "Card");
  // The image path is made a JSON string so it can be spliced into the message text below.
  const std::string image = Json((app.home.path() / "no-card.img").string()).dump();
  const std::vector<std::pair<std::string, Answer>> cases = {
      {R"({"cmd":"start_scan","args":{"target":{"type":"image","type":"device","bsd":"sdb",)"
       R"("name":"x"}}})",
       err(arg_error("target", "start_scan", "duplicate field `type`"))},
      {R"({"cmd":"start_scan","args":{"target":{"type":"device","bsd":"sdb","bsd":"sdc",)"
       R"("name":"x"}}})",
       err(arg_error("target", "start_scan", "duplicate field `bsd`"))},
      {R"({"cmd":"start_scan","args":{"target":{"type":"image","path":"/a"},)"
       R"("target":{"type":"image","path":"/b"}}})",
       err(arg_error("target", "start_scan", "duplicate field `target`"))},
      {R"({"cmd":"stop_scan","args":{"scanId":1,"scanId":2}})",
       err(arg_error("scanId", "stop_scan", "duplicate field `scanId`"))},
      // Keys no reader takes may repeat, as they may be there at all.
      {R"({"cmd":"stop_scan","args":{"scanId":1,"x":1,"x":2}})", Answer::null()},
      // None of the refusals used up an id.
      {R"({"cmd":"start_scan","args":{"target":{"type":"image","path":)" + image +
           R"(,"note":1,"note":{"a":1,"a":2}}}})",
       ok("1")},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // read_call_message keeps the repeated keys of the message's text with its args, which a
    // parsed Json alone would lose.
    CallMessage read = read_call_message(text);
    ASSERT_TRUE(read.message.is_object());
    Answers answers;
    // Routed as from the main window, with the command taken from the read message.
    route_call(
        app.handle, "main",
        Call{read.message["cmd"].get<std::string>(), std::move(read.args), answers.reply_for(0)});
    // Exactly one answer per message, refusals included.
    auto got = answers.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, expected);
  }
}

// A bytes payload has no keys, so the first argument the command reads, scanId, is refused with
// the bytes-payload reason.
TEST(Dispatcher, RefusesABytesPayloadArgumentByArgument) {
  TestApp app;
  Answers answers;
  route_call(app.handle, "main",
             Call{"stop_scan", CallArgs(std::vector<std::uint8_t>{1, 2}), answers.reply_for(0)});
  auto got = answers.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].second,
      err(arg_error("scanId", "stop_scan",
                    "command stop_scan expected a value for key scanId but the IPC call used a "
                    "bytes payload")));
}

// Each name the dispatcher knows must be handled and answered once, even with empty arguments. A
// name differing only in case is not handled and its reply stays pending.
TEST(Dispatcher, KnowsItsNamesAndLeavesUnknownOnesToTheShell) {
  TestApp app;
  for (auto name : command_names()) {
    Answers answers;
    Call call{std::string(name), CallArgs(Json::object()), answers.reply_for(0)};
    EXPECT_TRUE(invoke_handler(app.handle, call)) << name;
    EXPECT_EQ(answers.wait(1).size(), 1u) << name;
  }
  Answers answers;
  Call unknown{"Describe_folder", CallArgs(Json::object()), answers.reply_for(0)};
  EXPECT_FALSE(invoke_handler(app.handle, unknown));
  EXPECT_TRUE(unknown.reply.pending());  // the shell answers it, not the dispatcher
}

// Stopping clears the pause flag, stopping again changes nothing, and pausing afterwards sets only
// the pause flag.
TEST(Dispatcher, PauseThenStopSetsTheScansFlags) {
  TestApp app;
  auto scan = app.add_scan(4, "Card");
  EXPECT_EQ(app.call("set_paused", {{"scanId", 4}, {"paused", true}}), Answer::null());
  EXPECT_TRUE(scan->paused);
  EXPECT_FALSE(scan->stopped);
  EXPECT_EQ(app.call("stop_scan", {{"scanId", 4}}), Answer::null());
  EXPECT_TRUE(scan->stopped);
  EXPECT_FALSE(scan->paused);
  // Again on a stopped scan: nothing changes and it still answers null.
  EXPECT_EQ(app.call("stop_scan", {{"scanId", 4}}), Answer::null());
  EXPECT_TRUE(scan->stopped);
  // Pausing a stopped scan touches only the pause flag.
  EXPECT_EQ(app.call("set_paused", {{"scanId", 4}, {"paused", true}}), Answer::null());
  EXPECT_TRUE(scan->paused);
  EXPECT_TRUE(scan->stopped);
}

TEST(Dispatcher, StartScanAnswersTheNextIdAndItsEventsGoThroughTheShellsEmitter) {
  TestApp app;
  const Json missing = {{"type", "image"}, {"path", (app.home.path() / "no-card.img").string()}};
  // The image does not exist, yet start_scan still answers with its id; the failure shows later in
  // the scan's events.
  EXPECT_EQ(app.call("start_scan", {{"target", missing}}), ok("1"));
  // A refused target uses up no id.
  EXPECT_EQ(app.call("start_scan", {{"target", {{"type", "device"}, {"name", "x"}}}}).ok, false);
  // The target may also be given as an array of type and path. It takes id 2, since the refused
  // device target took none.
  EXPECT_EQ(app.call("start_scan", {{"target", Json::array({"image", missing["path"]})}}), ok("2"));
  ASSERT_EQ(app.call("scan_files", {{"scanId", 2}}).ok, true);
  EXPECT_EQ(app.call("default_destination", {{"scanId", 2}}).ok, true);

  // Both scans fail after their answer, each with one last scan-progress.
  std::map<std::uint64_t, std::string> last_phase;
  // Waits until each scan has sent a scan-progress whose phase is neither quick nor deep, that is,
  // its final phase.
  app.events->wait_until([&](const std::vector<testing::RecordedEvent>& events) {
    for (const testing::RecordedEvent& e : events) {
      const Json p = e.json();
      if (e.name == "scan-progress" && p["phase"] != "quick" && p["phase"] != "deep") {
        last_phase[p["scan_id"].get<std::uint64_t>()] = p["phase"].get<std::string>();
      }
    }
    return last_phase.size() >= 2;
  });
  EXPECT_EQ(last_phase, (std::map<std::uint64_t, std::string>{{1, "error"}, {2, "error"}}));
}

// Fields come out in a fixed order. Quotes and tabs in names are escaped, and non-ASCII names are
// sent as they are. An unset file shows found_by quick_scan, modified null, condition unchecked,
// an empty folder and size 0.
TEST(Dispatcher, ScanFilesAnswersTheFilesInOrderAsWritten) {
  TestApp app;
  auto scan = app.add_scan(2, "Card");
  FoundFile a;
  a.id = 7;
  a.name = "IMG \"1\"\t.jpg";
  a.folder = {"DCIM", "100CANON"};
  a.has_original_folder = true;
  a.size = 1234;
  a.kind = FileKind::Photo;
  a.ext = "jpg";
  a.deleted = true;
  a.modified = "2021-12-31T23:59:58";
  a.extents = {{4096, 1234}};
  a.condition = Condition::Damaged;
  FoundFile b;
  b.id = 8;
  b.name = "Récupéré 00001.mp4";
  b.found_by = FoundBy::DeepScan;
  b.kind = FileKind::Video;
  b.ext = "mp4";
  scan->store_found(a);
  scan->store_found(b);
  EXPECT_EQ(
      app.call("scan_files", {{"scanId", 2}}).text,
      R"([{"id":7,"name":"IMG \"1\"\t.jpg","folder":["DCIM","100CANON"],"has_original_folder":true,)"
      R"("size":1234,"kind":"photo","ext":"jpg","deleted":true,"found_by":"quick_scan",)"
      R"("modified":"2021-12-31T23:59:58","extents":[{"offset":4096,"len":1234}],)"
      R"("condition":"damaged","likely_overwritten":false},)"
      R"({"id":8,"name":"Récupéré 00001.mp4","folder":[],"has_original_folder":false,"size":0,)"
      R"("kind":"video","ext":"mp4","deleted":false,"found_by":"deep_scan","modified":null,)"
      R"("extents":[],"condition":"unchecked","likely_overwritten":false}])");
}

// A card of photos, one every kPhotoStride bytes, whose first read of each photo waits for its
// turn: the turns show in which order the previews reached the card.
class PhotosInTurn final : public Source {
 public:
  // Photo i starts at 8192 × i and is 4096 bytes long. For example, a read at offset 16384 belongs
  // to photo 2.
  static constexpr std::uint64_t kPhotoStride = 8192;
  static constexpr std::uint64_t kPhotoSize = 4096;

  explicit PhotosInTurn(int photos) : photos_(photos), seen_(static_cast<std::size_t>(photos)) {}
  std::uint64_t size() const override { return kPhotoStride * static_cast<std::uint64_t>(photos_); }
  // The seen flag is set under the mutex, but the photo's turn is taken after the lock is
  // released. A preview waiting for its turn therefore does not hold up other reads. Every read
  // returns noise seeded by its offset, so a given offset always reads the same bytes, and the
  // full buffer size is reported.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    const auto photo = static_cast<std::size_t>(offset / kPhotoStride);
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // Reads beyond the last photo never take a turn.
      first = photo < seen_.size() && !seen_[photo];
      if (first) seen_[photo] = true;
    }
    if (first) turns.arrive(static_cast<int>(photo));
    // What is left of a photo the card wrote over: noise.
    std::mt19937 noise(static_cast<std::uint32_t>(offset));
    for (auto& b : buf) b = static_cast<std::uint8_t>(noise());
    return buf.size();
  }
  // Ids start at 1, so photo i is asked for with fileId i + 1.
  FoundFile photo(int i) const {
    FoundFile f;
    f.id = static_cast<std::uint64_t>(i) + 1;
    f.name = fmt::format("IMG_{:04}.JPG", i);
    f.size = kPhotoSize;
    f.kind = FileKind::Photo;
    f.ext = "jpg";
    f.extents = {{kPhotoStride * static_cast<std::uint64_t>(i), kPhotoSize}};
    return f;
  }

  // Mutable because read_at is const, as are seen_ and mutex_.
  mutable testing::Turns turns;

 private:
  int photos_;
  mutable std::mutex mutex_;
  mutable std::vector<bool> seen_;
};

// Twelve more previews than the runtime's thread cap, each asked for in order from the main
// window.
TEST(Dispatcher, PreviewsBeyondTheRuntimesThreadsWaitAndReachTheCardInOrderOfArrival) {
  constexpr int kCap = static_cast<int>(kMaxTaskThreads);
  constexpr int kPreviews = kCap + 12;
  TestApp app;
  auto scan = app.add_scan(1, "Card");
  auto card = std::make_shared<PhotosInTurn>(kPreviews);
  scan->set_source(card);
  for (int i = 0; i < kPreviews; ++i) scan->store_found(card->photo(i));

  const long before = testing::process_threads();
  for (int i = 0; i < kPreviews; ++i) {
    route_call(app.handle, "main",
               Call{"preview", CallArgs(Json{{"scanId", 1}, {"fileId", i + 1}, {"maxPx", 480}}),
                    app.answers.reply_for(i)});
  }
  // Routing must not start more threads than the cap, however many previews wait.
  EXPECT_LE(testing::process_threads() - before, kCap);
  // The first kCap previews all reach the card at once; each then waits for its turn.
  ASSERT_TRUE(card->turns.wait_arrivals(kCap));
  // Each preview that is let through frees one thread, which takes the next preview asked for.
  for (int i = kCap; i < kPreviews; ++i) {
    card->turns.grant();
    ASSERT_TRUE(card->turns.wait_arrivals(static_cast<std::size_t>(i) + 1));
  }
  card->turns.open();

  std::vector<int> reached = card->turns.arrivals();
  ASSERT_EQ(reached.size(), static_cast<std::size_t>(kPreviews));
  // The first kCap arrive concurrently in any order, so only their set is compared. Each later one
  // must arrive in the order it was asked for.
  std::sort(reached.begin(), reached.begin() + kCap);
  std::vector<int> asked(kPreviews);
  std::iota(asked.begin(), asked.end(), 0);
  EXPECT_EQ(reached, asked);
  // None waited on another for good: every call has its one answer.
  const auto answers = app.answers.wait(kPreviews);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kPreviews));
  // Every preview must still answer ok once the card lets its reads through.
  for (const auto& [id, answer] : answers) EXPECT_TRUE(answer.ok) << id << ": " << answer.text;
}

TEST(Dispatcher, DefaultDestinationNamesAFolderInPicturesAfterTheScan) {
  TestApp app;
  // The scan name's ':' and '/' become '_' in the folder name. The display joins the folders with
  // › and the volume text comes from TestApp's drive.
  app.add_scan(3, "EOS: card/2");
  const auto pictures = app.home.path() / "Pictures";
  const Json expected = {{"path", (pictures / "Recovered from EOS_ card_2").string()},
                         {"display", "Pictures \u203a Recovered from EOS_ card_2"},
                         {"volume", "Computer \u00b7 245 GB free"}};
  EXPECT_EQ(app.call("default_destination", {{"scanId", 3}}), Answer::value(expected));
  // The folder is only described: nothing is created.
  EXPECT_FALSE(std::filesystem::exists(pictures));  // described, not created
}

TEST(Dispatcher, DefaultDestinationWithoutAnyPicturesFolder) {
  TestApp app;
  app.add_scan(3, "Card");
  // With neither a Pictures folder nor HOME, there is nothing to place the folder in.
  app.handle.pictures_folder = [] { return std::optional<std::filesystem::path>(); };
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  ::unsetenv("HOME");
  const Answer answer = app.call("default_destination", {{"scanId", 3}});
  // HOME is restored before checking, so a failed expectation cannot leave it unset for later
  // tests.
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(answer, err("No Pictures folder"));
}

// The folder need not exist. Its display is taken from the path below home.
TEST(Dispatcher, DescribeFolderNeverFails) {
  TestApp app;
  const auto path = (app.home.path() / "Desktop" / "Recovered").string();
  EXPECT_EQ(app.call("describe_folder", {{"path", path}}),
            Answer::value(Json{{"path", path},
                               {"display", "Desktop \u203a Recovered"},
                               {"volume", "Computer \u00b7 245 GB free"}}));
}

// A drive list that throws and one that is empty both answer an empty list rather than an error.
TEST(Dispatcher, ListSourcesAnswersAnEmptyListWhenTheDriveListFails) {
  TestApp app;
  app.handle.drives.list_disks = []() -> std::vector<SourceInfo> {
    throw std::runtime_error("lsblk went away");
  };
  EXPECT_EQ(app.call("list_sources"), ok("[]"));
  app.handle.drives.list_disks = [] { return std::vector<SourceInfo>{}; };
  EXPECT_EQ(app.call("list_sources"), ok("[]"));
}

TEST(Dispatcher, FolderTargetAnswersTheCardAndTheFolderBelowItsMountPoint) {
  TestApp app;
  // The home is made canonical so that the path passed in lies below the mount point given back.
  const auto card = std::filesystem::canonical(app.home.path()) / "media" / "bob" / "EOS_DIGITAL";
  std::filesystem::create_directories(card / "DCIM" / "100CANON");
  app.handle.drives.device_for_path = [](std::string_view) {
    return std::optional<std::string>("mmcblk0");
  };
  app.handle.drives.mount_point_for_path = [card](std::string_view) {
    return std::optional<std::string>(card.string());
  };
  // The answer gives the device, the card's name taken from its mount point, its size and the
  // folder relative to the mount point.
  EXPECT_EQ(app.call("folder_target", {{"path", (card / "DCIM" / "100CANON").string()}}),
            ok(R"({"bsd":"mmcblk0","name":"EOS_DIGITAL","total":31914983424,)"
               R"("folder":"DCIM/100CANON"})"));
  app.handle.drives.device_for_path = [](std::string_view) {
    return std::optional<std::string>("nvme0n1");
  };
  // In TestApp's drive list nvme0n1 is this computer's own drive, as the list_sources case shows,
  // so its folders are refused.
  EXPECT_EQ(app.call("folder_target", {{"path", card.string()}}),
            err("Folders on this computer's own drive cannot be scanned yet. Choose a folder on "
                "a card or USB drive."));
}

// An accepted path begins with one '/' and is at most 200 characters, so long_ok, 1 plus 199, just
// fits. It is opened as the configured site base followed by the path.
TEST(Dispatcher, OpenSiteChecksThePathThenOpensTheSiteAddress) {
  TestApp app;
  const std::string long_ok = "/" + std::string(199, 'a');
  for (std::string path : {"/", "/help/", "/help/faq/", "/support/", "/account/",
                           "/account/#support", long_ok.c_str()}) {
    SCOPED_TRACE(path);
    app.opener.opened.clear();
    EXPECT_EQ(app.call("open_site", {{"path", path}}), Answer::null());
    EXPECT_EQ(app.opener.opened, std::vector<std::string>{app.config.site_base + path});
  }
  // Refused paths include empty and relative ones, a leading '//', any space, tab, line break or
  // control character, ASCII or not, a backslash, '@', and a path of 201 characters.
  const std::vector<std::string> refused = {"",
                                            "help/",
                                            "//evil.example/",
                                            "/a b",
                                            "/a\tb",
                                            "/a\u00a0b",
                                            "/a\nb",
                                            "/a\\b",
                                            "/user@host",
                                            "/a\u2028b",
                                            "/a\u3000b",
                                            "/a\u0085b",
                                            "/a\x7f"
                                            "b",
                                            "/" + std::string(200, 'a')};
  app.opener.opened.clear();
  for (const auto& path : refused) {
    EXPECT_EQ(app.call("open_site", {{"path", path}}), err("That page cannot be opened.")) << path;
  }
  // No refused path reaches the opener.
  EXPECT_TRUE(app.opener.opened.empty());
  // The browser failing to open gives its own error, distinct from a refused path.
  app.opener.open_ok = false;
  EXPECT_EQ(app.call("open_site", {{"path", "/help/"}}), err("Could not open the browser."));
}

TEST(Dispatcher, RevealShowsTheResolvedItemOrTheSystemsError) {
  TestApp app;
  const auto dir = app.home.path() / "Recovered";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.jpg") << "x";
  // The link is revealed as the file it resolves to.
  std::filesystem::create_symlink(dir / "a.jpg", app.home.path() / "link.jpg");
  EXPECT_EQ(app.call("reveal", {{"path", (app.home.path() / "link.jpg").string()}}),
            Answer::null());
  EXPECT_EQ(app.opener.revealed,
            std::vector<std::string>{std::filesystem::canonical(dir / "a.jpg").string()});
  // A missing file gives the system's error text with its error number.
  EXPECT_EQ(app.call("reveal", {{"path", (dir / "missing.jpg").string()}}),
            err("No such file or directory (os error 2)"));
  app.opener.reveal_error = "The file manager could not show the item.";
  // The file manager's own error is passed on as the answer.
  EXPECT_EQ(app.call("reveal", {{"path", dir.string()}}),
            err("The file manager could not show the item."));
}

TEST(Dispatcher, RevealReturnsAtOnceAndAnswersWhenTheFileManagerDoes) {
  TestApp app;
  std::ofstream(app.home.path() / "a.jpg") << "x";
  // Reveals are held, so the file manager's answer comes only when the test calls the held
  // callback.
  app.opener.hold_reveals = true;
  bool answered = false;
  Answer got;
  Call call{"reveal", CallArgs(Json{{"path", (app.home.path() / "a.jpg").string()}}),
            Reply([&](Answer a) {
              answered = true;
              got = std::move(a);
            })};
  // The dispatcher is back while the file manager has not answered yet.
  EXPECT_TRUE(invoke_handler(app.handle, call));
  EXPECT_FALSE(answered);
  ASSERT_EQ(app.opener.held_reveals.size(), 1u);
  // Completing the held reveal with an error text sends that text as the call's answer.
  app.opener.held_reveals[0](std::string("The file manager could not show the item."));
  EXPECT_TRUE(answered);
  EXPECT_EQ(got, err("The file manager could not show the item."));
}

TEST(Dispatcher, PastRecoveriesAnswersTheStoredHistory) {
  TestApp app;
  // Without a history file, the answer is an empty list.
  EXPECT_EQ(app.call("past_recoveries"), ok("[]"));
  std::filesystem::create_directories(*app.handle.folders.data);
  std::ofstream(*app.handle.folders.data / "history.json")
      << R"([{"dest":"/d","damaged":1,"bytes":10,"files":2,"source":"Card","at":1700000000,"x":1}])";
  // Entries keep only the known keys, in a fixed order: at, source, files, bytes, damaged, dest.
  // The unknown "x" is dropped.
  EXPECT_EQ(
      app.call("past_recoveries"),
      ok(R"([{"at":1700000000,"source":"Card","files":2,"bytes":10,"damaged":1,"dest":"/d"}])"));
  // A truncated history file also answers an empty list.
  std::ofstream(*app.handle.folders.data / "history.json") << R"([{"at":1,"source":"C")";
  EXPECT_EQ(app.call("past_recoveries"), ok("[]"));
}

TEST(Dispatcher, AccountCommandsAnswerTheirTexts) {
  TestApp app;
  const std::string status =
      R"({"available":false,"oauth":[],"signed_in":false,"email":null,"name":null,"site":true})";
  const std::vector<Case> cases = {
      {"account_status", "{}", ok(status)},
      {"account_send_code", R"({"email":""})",
       err("Accounts are not available in this version of the app.")},
      {"account_send_code", R"({"email":"a@b.c"})",
       err("Accounts are not available in this version of the app.")},
      {"account_verify", R"({"challenge":"c","code":"1"})",
       err("Accounts are not available in this version of the app.")},
      {"account_overview", "{}", err("Accounts are not available in this version of the app.")},
      {"account_sign_out", "{}", Answer::null()},
  };
  // With a data folder, only status and sign-out succeed. The other account commands report that
  // accounts are unavailable, whatever email is given.
  for (const auto& c : cases) EXPECT_EQ(app.call(c.cmd, Json::parse(c.args)), c.expected) << c.cmd;

  // Without a data folder only sending a code keeps its own text.
  app.handle.folders.data.reset();
  const std::vector<Case> no_folder = {
      {"account_status", "{}", err("Could not find the app's data folder.")},
      {"account_send_code", R"({"email":"a@b.c"})",
       err("Accounts are not available in this version of the app.")},
      {"account_verify", R"({"challenge":"c","code":"1"})",
       err("Could not find the app's data folder.")},
      {"account_overview", "{}", err("Could not find the app's data folder.")},
      {"account_sign_out", "{}", err("Could not find the app's data folder.")},
  };
  for (const auto& c : no_folder)
    EXPECT_EQ(app.call(c.cmd, Json::parse(c.args)), c.expected) << c.cmd;
}

TEST(Dispatcher, SignOutForgetsTheAccountAndAnswersNullForAFolderInItsPlace) {
  TestApp app;
  const auto data = *app.handle.folders.data;
  std::filesystem::create_directories(data);
  std::ofstream(data / "account.json") << R"({"user_id":"u","email":"e","name":"n","token":"t"})";
  EXPECT_EQ(app.call("account_sign_out"), Answer::null());
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));

  // An account file that is not JSON is removed all the same.
  std::ofstream(data / "account.json") << "not json";
  EXPECT_EQ(app.call("account_sign_out"), Answer::null());
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));

  // A folder in the account file's place holds no account: signed out, though it stays.
  std::filesystem::create_directory(data / "account.json");
  // A folder named like the account file holds no account, so sign-out answers null and leaves it
  // in place.
  EXPECT_EQ(app.call("account_sign_out"), Answer::null());
  EXPECT_TRUE(std::filesystem::is_directory(data / "account.json"));
}

TEST(Dispatcher, SignOutRefusesWhileARealAccountFileStays) {
  // Root removes files from a folder it may not write to, so only another user sees this.
  if (::geteuid() == 0) GTEST_SKIP() << "root can remove the file anyway";
  TestApp app;
  const auto data = *app.handle.folders.data;
  std::filesystem::create_directories(data);
  std::ofstream(data / "account.json") << R"({"user_id":"u","email":"e","name":"n","token":"t"})";
  // The data folder is made unwritable, so the account file cannot be removed.
  std::filesystem::permissions(
      data, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_EQ(app.call("account_sign_out"), err("Something went wrong. Try again."));
  // Write access is restored so the file can be checked and the temporary folder cleaned up.
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "account.json"));
}

TEST(Dispatcher, PluginCommandsAreCheckedAgainstTheAllowedList) {
  TestApp app;
  EXPECT_EQ(app.call("plugin:app|version"), ok(R"("1.0.0")"));
  app.dialogs.answer = "/home/bob/card.img";
  const Json options = {{"options", {{"title", "Open disk image"}, {"multiple", false}}}};
  // The dialog gets the options exactly as sent and answers with the chosen path; a null choice
  // answers null.
  EXPECT_EQ(app.call("plugin:dialog|open", options), ok(R"("/home/bob/card.img")"));
  ASSERT_EQ(app.dialogs.asked.size(), 1u);
  EXPECT_EQ(app.dialogs.asked[0], options["options"]);
  app.dialogs.answer = nullptr;
  EXPECT_EQ(app.call("plugin:dialog|open", options), Answer::null());

  // Commands off the list are refused with their name and "not allowed", and the match is
  // case-sensitive, as plugin:Dialog|open shows.
  for (const char* refused :
       {"plugin:dialog|save", "plugin:dialog|message", "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:window|close", "plugin:window|set_title",
        "plugin:Dialog|open"}) {
    EXPECT_EQ(app.call(refused), err(fmt::format("{} not allowed", refused))) << refused;
  }
  // Any other window gets no plug-in command at all; the application's own commands are not
  // subject to the list.
  EXPECT_EQ(app.call("plugin:app|version", Json::object(), "other"),
            err("plugin:app|version not allowed"));
  // Neither refused dialog call, nor any other refusal, reached the dialog: only the two allowed
  // opens were asked.
  EXPECT_EQ(app.dialogs.asked.size(), 2u);
}

TEST(Dispatcher, AllowedPluginListHasTheNinetyFourCommands) {
  // The allowed list has 94 names, and each is allowed for the main window.
  EXPECT_EQ(allowed_plugin_commands().size(), 94u);
  for (auto name : allowed_plugin_commands())
    EXPECT_TRUE(plugin_command_allowed("main", name)) << name;
}

}  // namespace
}  // namespace tsn
