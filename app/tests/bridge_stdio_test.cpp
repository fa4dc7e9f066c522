// The test host end to end: JSON lines in, the real dispatcher, JSON lines out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "app/call.h"
#include "platform/drives.h"
#include "test_app.h"
#include "testing/loop_device.h"
#include "testing/samples.h"

namespace tsn {
namespace {

// Writes the input to a file, runs the host binary through the shell with that file as stdin and
// another as stdout, and requires exit status 0. Each output line is then parsed as one JSON
// value. The given home folder is passed with --home so that each test's host reads and writes
// only under its own temporary folder.
std::vector<Json> run_host(const std::string& input, const std::filesystem::path& home) {
  testing::TempDir dir;
  const auto in = dir.path() / "in", out = dir.path() / "out";
  std::ofstream(in) << input;
  const std::string command = fmt::format("'{}' --home '{}' < '{}' > '{}'", TSN_BRIDGE_STDIO,
                                          home.string(), in.string(), out.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<Json> lines;
  std::ifstream read(out);
  for (std::string line; std::getline(read, line);) lines.push_back(Json::parse(line));
  return lines;
}

// The input mixes calls with args, without args and with bad args. It also has a "dialog" line,
// which supplies the path that call 3's open dialog answers with, an unknown command and a line
// that is not JSON.
TEST(BridgeStdio, AnswersEveryCallOverJsonLines) {
  testing::TempDir home;
  const auto lines = run_host(
      R"({"id":1,"cmd":"account_status","args":{}}
{"id":2,"cmd":"stop_scan","args":{"scanId":-1}}
{"dialog":"/home/bob/card.img"}
{"id":3,"cmd":"plugin:dialog|open","args":{"options":{"multiple":false}}}
{"id":4,"cmd":"plugin:dialog|open","args":{"options":{}}}
{"id":5,"cmd":"account_sign_out"}
{"id":6,"cmd":"open_site","args":{"path":"/help/"}}
{"id":7,"cmd":"nope","args":{}}
{"id":8,"cmd":"past_recoveries"}
not json
)",
      home.path());
  std::map<int, Json> replies;
  std::vector<Json> others;
  for (const auto& line : lines) {
    // Only lines with a numeric id are counted as replies. Events, the other host lines and the
    // answer to the line that is not JSON, whose id is null, go to others.
    if (line.contains("id") && line["id"].is_number()) {
      // A numeric id may be answered only once.
      EXPECT_FALSE(replies.count(line["id"].get<int>())) << "answered twice: " << line.dump();
      replies[line["id"].get<int>()] = line;
    } else {
      others.push_back(line);
    }
  }
  // All eight numbered calls get an answer, including the unknown command and the one with no
  // args.
  ASSERT_EQ(replies.size(), 8u);
  EXPECT_EQ(replies[1]["ok"]["available"], false);
  EXPECT_EQ(
      replies[2]["error"],
      "invalid args `scanId` for command `stop_scan`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(replies[3]["ok"], "/home/bob/card.img");
  EXPECT_EQ(replies[4]["ok"], nullptr);  // nothing queued: a cancel
  EXPECT_EQ(replies[5]["ok"], nullptr);
  EXPECT_EQ(replies[6]["ok"], nullptr);
  EXPECT_EQ(replies[7]["error"], "Command nope not found");
  EXPECT_EQ(replies[8]["ok"], Json::array());
  std::set<std::string> seen;
  // Each non-reply line is recorded by its first key, which relies on the object keeping the
  // host's key order.
  for (const auto& o : others) seen.insert(o.begin().key());
  // The "id" entry is the null-id answer to the non-JSON line; "opened" follows the open_site
  // call.
  EXPECT_EQ(seen, (std::set<std::string>{"dialog", "opened", "id"}));
}

// The real drive list of this machine, through the host, as the interface receives it.
TEST(BridgeStdio, ListsTheDrivesOfThisMachine) {
  testing::TempDir home;
  const auto lines = run_host(
      R"({"id":1,"cmd":"list_sources"}
{"id":2,"cmd":"folder_target","args":{"path":"/nonexistent/DCIM"}}
)",
      home.path());
  // Exactly two lines: the two answers, with no events in between.
  ASSERT_EQ(lines.size(), 2u);
  std::map<int, Json> replies;
  for (const auto& line : lines) replies[line["id"].get<int>()] = line;
  ASSERT_TRUE(replies[1].contains("ok")) << replies[1].dump();
  const Json& list = replies[1]["ok"];
  ASSERT_TRUE(list.is_array());
  // Every drive object must carry exactly these keys, in this order.
  const std::vector<std::string> keys = {"id",    "name", "kind",   "detail",
                                         "total", "used", "chance", "internal"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& drive = list[i];
    SCOPED_TRACE(drive.dump());
    std::vector<std::string> got;
    for (auto it = drive.begin(); it != drive.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    EXPECT_TRUE(drive["total"].is_number_unsigned());
    // Space in use may be unknown (null), while total is always a non-negative integer.
    EXPECT_TRUE(drive["used"].is_null() || drive["used"].is_number_unsigned());
    // This computer's own drive comes last; every other id is one a scan can open.
    EXPECT_EQ(drive["internal"].get<bool>(), drive["kind"] == "this_mac");
    if (drive["internal"].get<bool>()) {
      EXPECT_EQ(i + 1, list.size());
      EXPECT_EQ(drive["chance"], "low");
    } else {
      // Every drive that is not internal must have an id that is_raw_disk_path accepts.
      EXPECT_TRUE(is_raw_disk_path(drive["id"].get<std::string>()));
    }
  }
  // The same own drive as the drive list of this process sees; its space in use moves while
  // the tests write.
  const std::vector<SourceInfo> here = list_disks();
  // The comparison only runs when both lists are non-empty and this process also sees its own
  // drive last. "used" is dropped from both sides before comparing.
  if (!here.empty() && here.back().internal && !list.empty()) {
    Json mine = source_info_json(here.back()), theirs = list.back();
    mine.erase("used");
    theirs.erase("used");
    EXPECT_EQ(theirs, mine);
  }
  // A path that does not exist is refused with the same text as a folder on no scannable drive.
  EXPECT_EQ(replies[2]["error"], "That folder is not on a drive Tessarin can scan.");
}

// The host as the browser tests run it: a child process fed one line at a time, so that a call
// can wait for what earlier calls and events have done.
class LiveHost {
 public:
  // Spawns the host with its stdin and stdout on two pipes. If either pipe cannot be made, it
  // returns with pid_ still -1, so started() is false.
  explicit LiveHost(const std::filesystem::path& home) {
    // A host that dies must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // The pipes are close-on-exec, so the child keeps only its dup2'd stdin and stdout and
    // inherits neither pipe end that the test holds. Without this the host would never see end of
    // input when the test closes its write end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = TSN_BRIDGE_STDIO, flag = "--home", dir = home.string();
    char* argv[] = {program.data(), flag.data(), dir.data(), nullptr};
    // A failed spawn leaves pid_ at -1, but the pipe ends are still kept below, so the destructor
    // still closes them.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The test keeps the write end of the host's input and the read end of its output; the child's
    // ends were closed just above.
    to_ = in[1];
    from_ = out[0];
  }
  // Input is closed first so that the host sees end of input and can finish, then its output is
  // closed, and only then is the process reaped.
  ~LiveHost() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) wait_exit();
  }

  bool started() const { return pid_ > 0; }

  void send(const Json& message) {
    const std::string line = message.dump() + "\n";
    // The whole line must go out in one write; on a short write the assertion ends the calling
    // test.
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line, or none when the host has ended or said nothing more by the limit against
  // a hang.
  std::optional<Json> next(std::chrono::milliseconds limit = testing::kHangLimit) {
    // The deadline is fixed once, so the limit bounds the whole wait across several reads rather
    // than each read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A complete line already buffered is returned before reading more. A partial line stays in
      // buffer_ for the next call.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        Json line = Json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      // Returns nothing once the time left is zero or less, or when poll times out or fails.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      // A read of zero bytes means the host closed its output; an error also ends the reading.
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads until the answer to call id, keeping every line on the way.
  std::optional<Json> answer(int id, std::vector<Json>& seen) {
    // Every line read, events and replies to other ids alike, goes into seen. The method stops at
    // the first line whose id equals the one asked for. It returns nothing if the host ends or
    // stays silent past the hang limit.
    while (auto line = next()) {
      seen.push_back(*line);
      if (line->contains("id") && (*line)["id"] == id) return line;
    }
    return {};
  }

  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  int wait_exit() {
    int status = 0;
    // waitpid is retried for as long as it fails, for example when a signal interrupts it.
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    // A host that did not exit normally, such as one ended by a signal, reports -1, which no test
    // accepts as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // pid_ is -1 when no host runs or it has been reaped. to_ and from_ are -1 once closed or never
  // opened.
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// A copy of the FAT32 memory card kept for the tests: photos live, deleted and found only by
// content.
bool make_card_image(const std::filesystem::path& card) {
  // fat_image may give an empty path, which fails here. Copying keeps the shared image apart from
  // what each test reads, and the error_code overload reports failure instead of throwing.
  const std::filesystem::path kept = testing::fat_image("fat32");
  std::error_code ec;
  return !kept.empty() && std::filesystem::copy_file(kept, card, ec);
}

std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Read in binary so the before and after comparison is of exact bytes.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BridgeStdio, ScansACardImageToTheEndAndPreviewsAPhotoFromIt) {
  testing::TempDir dir;
  const auto card = dir.path() / "card.img";
  ASSERT_TRUE(make_card_image(card));
  const auto card_bytes = [&] { return whole_file(card); };
  const std::string before = card_bytes();
  LiveHost host(dir.path() / "home");
  ASSERT_TRUE(host.started());

  // The first scan this host starts gets id 1, which every event payload below must carry.
  host.send({{"id", 1},
             {"cmd", "start_scan"},
             {"args", {{"target", {{"type", "image"}, {"path", card.string()}}}}}});
  std::optional<Json> started;
  std::set<std::string> events;
  std::map<std::uint64_t, Json> found;  // the latest record of each id
  Json last_progress, quick_progress;
  while (auto line = host.next()) {
    if (line->contains("id")) {
      // The reply to start_scan can arrive between events, so it is picked out by id and the loop
      // goes on.
      if ((*line)["id"] == 1) started = line;
      continue;
    }
    const std::string event = (*line)["event"];
    const Json& payload = (*line)["payload"];
    events.insert(event);
    EXPECT_EQ(payload["scan_id"], 1) << line->dump();
    if (event == "scan-found") {
      for (const auto& file : payload["files"]) found[file["id"].get<std::uint64_t>()] = file;
    }
    if (event == "scan-progress") {
      last_progress = payload;
      const auto phase = payload["phase"];
      if (phase == "quick") quick_progress = payload;
      // A progress phase of done, stopped or error is the last one of the scan, so reading stops
      // there.
      if (phase == "done" || phase == "stopped" || phase == "error") break;
    }
  }
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["ok"], 1);
  // Exactly these three event kinds must appear during the scan, no more and no fewer.
  EXPECT_EQ(events, (std::set<std::string>{"scan-progress", "scan-found", "scan-checked"}));
  EXPECT_EQ(last_progress["phase"], "done") << last_progress.dump();
  EXPECT_EQ(last_progress["error"], nullptr);
  // The quick phase must report the card image's full size as its total.
  EXPECT_EQ(quick_progress["total"], std::filesystem::file_size(card));

  // scan_files answers what the events reported, in the order found.
  std::vector<Json> seen;
  host.send({{"id", 2}, {"cmd", "scan_files"}, {"args", {{"scanId", 1}}}});
  // The answer is read past any late events, which answer() stores in seen.
  auto files = host.answer(2, seen);
  ASSERT_TRUE(files.has_value());
  ASSERT_TRUE((*files)["ok"].is_array()) << files->dump();
  std::map<std::uint64_t, std::string> listed, reported;
  std::optional<std::uint64_t> photo;
  bool deleted = false, carved = false;
  for (const auto& file : (*files)["ok"]) {
    listed[file["id"].get<std::uint64_t>()] = file["name"];
    deleted = deleted || file["deleted"] == true;
    // The card holds at least one deleted photo and at least one found only by the deep scan.
    carved = carved || file["found_by"] == "deep_scan";
    if (file["name"] == "IMG_0001.JPG") photo = file["id"].get<std::uint64_t>();
  }
  for (const auto& [id, file] : found) reported[id] = file["name"];
  // scan_files must list exactly the ids and names that scan-found events reported, the latest
  // record of each id counting.
  EXPECT_EQ(listed, reported);
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(carved);
  ASSERT_TRUE(photo.has_value());

  host.send({{"id", 3},
             {"cmd", "preview"},
             {"args", {{"scanId", 1}, {"fileId", *photo}, {"maxPx", 64}}}});
  auto preview = host.answer(3, seen);
  ASSERT_TRUE(preview.has_value());
  const Json& reply = (*preview)["ok"];
  ASSERT_TRUE(reply.is_object()) << preview->dump();
  // The preview is returned as a base64 JPEG data URL.
  EXPECT_EQ(reply["data_url"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  // With maxPx 64, this photo comes back 64 wide and 48 high.
  EXPECT_EQ(reply["width"], 64);
  EXPECT_EQ(reply["height"], 48);
  EXPECT_EQ(reply["condition"], "intact");

  // After input closes, the remaining lines are drained so the host is never left blocked writing.
  // It must then exit with status 0.
  host.close_input();
  while (host.next()) {
  }
  EXPECT_EQ(host.wait_exit(), 0);
  // Scanning and previewing must only read the card: its bytes stay as they were.
  EXPECT_TRUE(card_bytes() == before) << "the card image was written to";
}

// Scans a card image to its end through the host and answers the found files by name.
std::map<std::string, std::uint64_t> scan_to_the_end(LiveHost& host,
                                                     const std::filesystem::path& card,
                                                     int call_id) {
  // Uses call ids call_id and call_id + 1, but always asks scan_files for scan 1, so it fits only
  // a host whose first scan this is.
  host.send({{"id", call_id},
             {"cmd", "start_scan"},
             {"args", {{"target", {{"type", "image"}, {"path", card.string()}}}}}});
  while (auto line = host.next()) {
    // Replies and other events are skipped. Only a scan-progress with a final phase ends the wait.
    if (!line->contains("event") || (*line)["event"] != "scan-progress") continue;
    const Json& phase = (*line)["payload"]["phase"];
    if (phase == "done" || phase == "stopped" || phase == "error") break;
  }
  std::vector<Json> seen;
  host.send({{"id", call_id + 1}, {"cmd", "scan_files"}, {"args", {{"scanId", 1}}}});
  std::map<std::string, std::uint64_t> ids;
  if (auto files = host.answer(call_id + 1, seen)) {
    // Files sharing a name collapse to the last one listed. An error answer or none leaves the map
    // empty.
    for (const auto& file : (*files)["ok"]) ids[file["name"]] = file["id"];
  }
  return ids;
}

// The events of one enhancement job until its end, calling back on each as it arrives.
std::pair<std::vector<Json>, Json> job_events(LiveHost& host, std::uint32_t job,
                                              const std::function<void(const Json&)>& each = {}) {
  std::vector<Json> progress;
  while (auto line = host.next()) {
    if (!line->contains("event")) continue;
    const Json& payload = (*line)["payload"];
    if ((*line)["event"] == "enhance-progress" && payload["job"] == job) {
      progress.push_back(payload);
      if (each) each(payload);
    }
    if ((*line)["event"] == "enhance-finished" && payload["job"] == job) return {progress, payload};
  }
  return {progress, Json()};
}

// Gives the "ok" value of the answer to id, or nothing when there is no answer or it is an error.
std::optional<Json> ok_of(LiveHost& host, int id) {
  std::vector<Json> seen;
  auto answer = host.answer(id, seen);
  if (!answer || !answer->contains("ok")) return std::nullopt;
  return (*answer)["ok"];
}

TEST(BridgeStdio, EnhancesPhotosRecoveredFromACardImage) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto card = dir.path() / "card.img";
  ASSERT_TRUE(make_card_image(card));
  const auto card_bytes = [&] { return whole_file(card); };
  const std::string before = card_bytes();
  LiveHost host(dir.path() / "home");
  ASSERT_TRUE(host.started());
  // scan_to_the_end uses call ids 1 and 2, so the calls below start at 3.
  const auto ids = scan_to_the_end(host, card, 1);
  ASSERT_TRUE(ids.count("IMG_0001.JPG"));
  ASSERT_TRUE(ids.count("IMG_0003.JPG"));
  const std::uint64_t first = ids.at("IMG_0001.JPG"), third = ids.at("IMG_0003.JPG");

  const fs::path dest = dir.path() / "Recovered";
  host.send({{"id", 3},
             {"cmd", "recover_files"},
             {"args", {{"scanId", 1}, {"fileIds", {first, third}}, {"dest", dest.string()}}}});
  auto recovered = ok_of(host, 3);
  ASSERT_TRUE(recovered.has_value());
  ASSERT_EQ((*recovered)["recovered"], 2) << recovered->dump();
  // Recovered photos keep the folder they had on the card below the destination.
  const fs::path photos = dest / "DCIM" / "100PHOTO";
  ASSERT_TRUE(fs::exists(photos / "IMG_0001.JPG"));

  // Sharpened and enlarged beside the original, tile by tile.
  host.send(
      {{"id", 4},
       {"cmd", "enhance_start"},
       {"args",
        {{"scanId", 1}, {"fileIds", {first}}, {"settings", {{"ops", {"upscale", "autofix"}}}}}}});
  // The first enhancement job of this host is job 1.
  ASSERT_EQ(ok_of(host, 4), Json(1));
  auto [progress, finished] = job_events(host, 1);
  EXPECT_EQ(finished,
            (Json{{"job", 1}, {"enhanced", 1}, {"skipped", 0}, {"failed", 0}, {"stopped", false}}));
  // One opening payload with before_url and stage_url, one payload per tile for tiles 1 to 24, and
  // a closing payload with state done make 26.
  ASSERT_EQ(progress.size(), 26u);
  EXPECT_TRUE(progress.front().contains("before_url"));
  EXPECT_TRUE(progress.front().contains("stage_url"));
  for (std::size_t i = 1; i <= 24; ++i) {
    EXPECT_EQ(progress[i]["tiles_done"], i);
    EXPECT_EQ(
        progress[i]["tile"]["data_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  }
  EXPECT_EQ(progress.back()["state"], "done");
  // The enhanced copy is written beside the recovered original, with " (enhanced)" added and a
  // .jpg ending.
  EXPECT_EQ(progress.back()["path"], (photos / "IMG_0001 (enhanced).jpg").string());
  EXPECT_TRUE(fs::exists(photos / "IMG_0001 (enhanced).jpg"));

  // Into a chosen folder, which is made for them.
  const fs::path chosen = dir.path() / "Enhanced" / "today";
  host.send({{"id", 5},
             {"cmd", "enhance_start"},
             {"args",
              {{"scanId", 1},
               {"fileIds", {first, third}},
               {"settings", {{"ops", {"autofix"}}, {"folder", chosen.string()}}}}}});
  // The second job answers 2 and counts both photos as enhanced.
  ASSERT_EQ(ok_of(host, 5), Json(2));
  EXPECT_EQ(job_events(host, 2).second["enhanced"], 2);
  EXPECT_TRUE(fs::exists(chosen / "IMG_0001 (enhanced).jpg"));
  EXPECT_TRUE(fs::exists(chosen / "IMG_0003 (enhanced).jpg"));

  // Stopped at its first tile: that photo ends without a word and the rest are never taken.
  std::vector<std::uint64_t> many(12, first);
  host.send({{"id", 6},
             {"cmd", "enhance_start"},
             {"args", {{"scanId", 1}, {"fileIds", many}, {"settings", {{"ops", {"upscale"}}}}}}});
  ASSERT_EQ(ok_of(host, 6), Json(3));
  bool asked = false;
  // On the first payload that carries a tile, the stop for job 3 is sent once, guarded by asked.
  // job_events skips the reply to call 7 because it has no event.
  auto stopped = job_events(host, 3, [&](const Json& p) {
    if (asked || p["tile"].is_null()) return;
    host.send({{"id", 7}, {"cmd", "enhance_stop"}, {"args", {{"job", 3}}}});
    asked = true;
  });
  EXPECT_TRUE(asked);
  EXPECT_EQ(stopped.second["stopped"], true);
  // Stopping early means fewer than all twelve copies were enhanced.
  EXPECT_LT(stopped.second["enhanced"].get<int>(), 12);

  host.close_input();
  while (host.next()) {
  }
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_TRUE(card_bytes() == before) << "the card image was written to";
}

// A folder on the drive being scanned is refused, and nothing is made on that drive.
TEST(BridgeStdio, RefusesToEnhanceOntoTheScannedDrive) {
  namespace fs = std::filesystem;
  // Mounting a loop device needs root and loop control, so the test is skipped without them.
  if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0) {
    GTEST_SKIP() << "needs root and loop devices";
  }
  testing::TempDir dir;
  testing::MountedLoop loop(dir.path());
  if (!loop.ready()) GTEST_SKIP() << "could not mount a loop device";
  LiveHost host(dir.path() / "home");
  ASSERT_TRUE(host.started());
  host.send({{"id", 1},
             {"cmd", "start_scan"},
             {"args", {{"target", {{"type", "device"}, {"bsd", loop.bsd()}, {"name", "Disk"}}}}}});
  ASSERT_TRUE(ok_of(host, 1).has_value());
  const fs::path folder = loop.mount_point() / "Enhanced" / "today";
  host.send({{"id", 2},
             {"cmd", "enhance_start"},
             {"args",
              {{"scanId", 1},
               {"fileIds", Json::array()},
               {"settings", {{"ops", {"autofix"}}, {"folder", folder.string()}}}}}});
  std::vector<Json> seen;
  auto answer = host.answer(2, seen);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["error"],
            "Choose a folder on a different drive. Saving to the drive you are recovering from "
            "can overwrite the files you want back.");
  // Refused before anything is made: not even the first folder of the chosen path exists
  // afterwards.
  EXPECT_FALSE(fs::exists(loop.mount_point() / "Enhanced"));
  host.close_input();
  while (host.next()) {
  }
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tsn
