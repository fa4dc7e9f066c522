// Whole enhancement jobs on recovered copies written to a temporary folder: the
// events of each photo in their order, the outcomes and their counts, the
// copies saved, and stopping.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/enhance_jobs.h"
#include "base/file_io.h"
#include "enhance/enhancer.h"
#include "enhance/worker.h"
#include "imaging/decode.h"
#include "imaging/tests/fixtures.h"
#include "testing/waits.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using fixtures::Bytes;

// Owns a fresh, uniquely named directory under the system temporary folder for one test, and
// deletes it with everything in it when the Folder goes out of scope.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tsn-enhance-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, which is why the
    // string's writable data is passed; the resulting name is copied into path_ before pattern is
    // destroyed.
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Writes the bytes to name inside the folder, replacing any file of that name, and returns the
  // full path for remember_recovered.
  std::string write(const std::string& name, const Bytes& bytes) const {
    const fs::path p = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // file is complete before its path is handed to a job.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

 private:
  fs::path path_;
};

// A job's reports as the interface receives them, each handed to a function.
class EventsOf final : public EventEmitter {
 public:
  using Emit = std::function<void(std::string_view name, std::string payload)>;
  explicit EventsOf(Emit emit) : emit_(std::move(emit)) {}
  // Each report from the job arrives here with its event name and JSON text and is passed on
  // unchanged.
  void emit(std::string_view name, std::string payload) override {
    emit_(name, std::move(payload));
  }

 private:
  Emit emit_;
};

// Wraps a plain function so it can stand where launch_enhance_job expects the job's report
// channel.
std::shared_ptr<EnhanceReports> events_of(EventsOf::Emit emit) {
  return enhance_events(std::make_shared<EventsOf>(std::move(emit)));
}

// Every event of the jobs, in the order sent; a hook may act on each as it
// goes.
class Recorder {
 public:
  // Called with every event before it is stored and outside mutex_, so a hook may call into the
  // enhancer, as the stopping tests call stop_job, on whatever thread sent the event.
  std::function<void(const std::string& name, const Json& payload)> hook;

  std::shared_ptr<EnhanceReports> emitter() {
    // The lambda keeps a pointer to this Recorder, so the Recorder has to outlive every job given
    // this emitter; each test here waits for its jobs' finished events before returning.
    return events_of([this](std::string_view name, std::string payload) {
      // Payloads are parsed into ordered_json, which keeps keys in the order sent; a payload that
      // is not JSON throws from here.
      const Json parsed = Json::parse(payload);
      if (hook) hook(std::string(name), parsed);
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), parsed);
      // Wakes any wait_job so it can look again for its job's finished event.
      changed_.notify_all();
    });
  }

  // The progress events of the job and its end, once it has ended.
  std::pair<std::vector<Json>, Json> wait_job(std::uint32_t job) {
    // Each wake-up rescans the whole event list, clearing progress first so no event is collected
    // twice, and events of other jobs are skipped by their job field. If the hang limit passes
    // with no finished event, finished comes back null and progress holds whatever arrived.
    std::unique_lock lock(mutex_);
    std::vector<Json> progress;
    Json finished;
    changed_.wait_for(lock, testing::kHangLimit, [&] {
      progress.clear();
      for (const auto& [name, payload] : events_) {
        if (payload["job"] != job) continue;
        if (name == "enhance-finished") finished = payload;
        if (name == "enhance-progress") progress.push_back(payload);
      }
      return !finished.is_null();
    });
    return {progress, finished};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Only the operations are set; every other field keeps its default, under which copies are saved
// beside the recovered file.
Settings asking(std::vector<Op> ops) {
  Settings settings;
  settings.ops = std::move(ops);
  return settings;
}

// The id has to match the one given to remember_recovered, or the job cannot open the photo and
// counts it as failed.
FoundFile photo(std::uint64_t id, Condition condition = Condition::Intact) {
  FoundFile f;
  f.id = id;
  f.kind = FileKind::Photo;
  f.condition = condition;
  return f;
}

struct JobRun {
  std::vector<Json> progress;
  Json finished;
  // The states of each photo's events, in order, by file id.
  std::map<std::uint64_t, std::vector<std::string>> states() const {
    std::map<std::uint64_t, std::vector<std::string>> out;
    for (const Json& p : progress) out[p["file_id"]].push_back(p["state"]);
    return out;
  }
  // The first event for the id whose state is not working, that is its done, skipped or failed
  // event. It is null when the photo never got one, as after a stop, and only the first is found
  // for a photo listed twice.
  const Json* final_of(std::uint64_t id) const {
    for (const Json& p : progress) {
      if (p["file_id"] == id && p["state"] != "working") return &p;
    }
    return nullptr;
  }
};

// scan_id must match the scan given to remember_recovered. Blocks until the job's finished event
// arrives or the hang limit passes.
JobRun run_job(const std::shared_ptr<Enhancer>& enhancer, Recorder& recorder,
               std::vector<FoundFile> photos, Settings settings, std::uint32_t scan_id = 1) {
  const std::uint32_t job = launch_enhance_job(enhancer, recorder.emitter(),
                                               {scan_id, std::move(photos), std::move(settings)});
  auto [progress, finished] = recorder.wait_job(job);
  return {progress, finished};
}

Image decode_file(const std::string& path) {
  // Reads at most 1 << 28 bytes, which is 256 MiB.
  const auto bytes = read_file_bytes(path, 1 << 28);
  EXPECT_TRUE(bytes.has_value()) << path;
  if (!bytes) return {};
  const auto format = sniff_image_format(*bytes);
  EXPECT_TRUE(format.has_value()) << path;
  // When sniffing fails, decoding is still tried as JPEG so its failure is reported too; each
  // failed step adds an expectation failure naming the path, and the result is then an empty
  // Image.
  auto image = decode_from_memory(*bytes, format.value_or(ImageFormat::Jpeg));
  EXPECT_TRUE(image) << path;
  return image ? image.value() : Image{};
}

TEST(EnhanceJob, EachOperationGivesItsEventsAndItsOutcome) {
  Folder folder;
  const Bytes jpeg = fixtures::make_jpeg(fixtures::noisy_photo(64, 48));
  struct Case {
    std::vector<Op> ops;
    Condition condition;
    std::vector<std::string> states;
    std::string reason;
  };
  // For an upscale: one working event before any tile, one per tile for 24 tiles in 6 columns by 4
  // rows, then done.
  std::vector<std::string> tiled = {"working"};
  for (int i = 0; i < 24; ++i) tiled.push_back("working");
  tiled.push_back("done");
  // Intact photos with no operation or only a crop, and a damaged one with nothing to cut, are all
  // skipped. Autofix finishes without tile events, and Upscale listed twice still runs a single
  // pass of 24 tiles.
  const std::vector<Case> cases = {
      {{}, Condition::Intact, {"working", "skipped"}, "Nothing to improve"},
      {{Op::Crop}, Condition::Intact, {"working", "skipped"}, "Nothing to improve"},
      // Damaged, but without a flat band at its bottom.
      {{Op::Crop}, Condition::Damaged, {"working", "skipped"}, "Nothing to improve"},
      {{Op::Autofix}, Condition::Intact, {"working", "done"}, ""},
      {{Op::Upscale, Op::Upscale}, Condition::Intact, tiled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ops.size() << " ops, last state " << c.states.back());
    const bool upscaled = std::find(c.ops.begin(), c.ops.end(), Op::Upscale) != c.ops.end();
    auto enhancer = std::make_shared<Enhancer>();
    // The same recovered name is written again each round; the copy is removed at the end of the
    // round so that the next copy gets the plain name rather than a numbered one.
    const std::string recovered = folder.write("IMG_0001.JPG", jpeg);
    // Scan 1 and file id 5, matching run_job's default scan and photo(5).
    enhancer->remember_recovered(1, 5, recovered);
    Recorder recorder;
    const JobRun run = run_job(enhancer, recorder, {photo(5, c.condition)}, asking(c.ops));
    EXPECT_EQ(run.states()[5], c.states);
    ASSERT_FALSE(run.progress.empty());
    // The first event comes before any work: no tiles yet, the photo's full 64 by 48 size, and the
    // current and original images as JPEG data URLs.
    const Json& first = run.progress.front();
    EXPECT_EQ(first["tiles_done"], 0);
    EXPECT_EQ(first["tile"], nullptr);
    EXPECT_EQ(first["width"], 64);
    EXPECT_EQ(first["height"], 48);
    EXPECT_EQ(first["stage_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_EQ(first["before_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    const Json* last = run.final_of(5);
    ASSERT_NE(last, nullptr);
    const bool done = c.states.back() == "done";
    // A fresh Enhancer numbers its first job 1, and a photo that is not enhanced is counted as
    // skipped here, never as failed.
    EXPECT_EQ(run.finished, (Json{{"job", 1},
                                  {"enhanced", done ? 1 : 0},
                                  {"skipped", done ? 0 : 1},
                                  {"failed", 0},
                                  {"stopped", false}}));
    if (done) {
      // The done event reports all 24 tiles even for autofix, which sends no tile events.
      EXPECT_EQ((*last)["tiles_done"], 24);
      EXPECT_TRUE(last->contains("result_url"));
      const std::string path = (*last)["path"];
      // The copy goes beside the recovered file, named with " (enhanced)" and a lowercase .jpg
      // extension.
      EXPECT_EQ(path, (folder.path() / "IMG_0001 (enhanced).jpg").string());
      const Image saved = decode_file(path);
      // Upscale is listed twice in its case, yet the saved copy is only twice the size, so a
      // repeated operation is applied once.
      const std::uint32_t factor = upscaled ? 2 : 1;
      EXPECT_EQ(saved.width, 64 * factor);
      EXPECT_EQ(saved.height, 48 * factor);
      fs::remove(path);
    } else {
      EXPECT_EQ((*last)["reason"], c.reason);
      EXPECT_FALSE(last->contains("path"));
    }
    // Tile events name their tile in reading order and count up.
    std::uint32_t count = 0;
    // Worked through: the 7th tile event has tiles_done 7, col (7-1)%6 = 0 and row (7-1)/6 = 1,
    // the start of the second row.
    for (const Json& p : run.progress) {
      if (p["tile"].is_null()) continue;
      EXPECT_EQ(p["tiles_done"], ++count);
      EXPECT_EQ(p["tile"]["col"], (count - 1) % 6);
      EXPECT_EQ(p["tile"]["row"], (count - 1) / 6);
      EXPECT_EQ(p["tile"]["data_url"].get<std::string>().rfind("data:image/jpeg;", 0), 0u);
    }
    EXPECT_EQ(count, upscaled ? 24u : 0u);
  }
}

TEST(EnhanceJob, TheNameAndTheBytesDecideWhatIsOpened) {
  Folder folder;
  const Bytes jpeg = fixtures::make_jpeg(fixtures::noisy_photo(40, 30));
  auto enhancer = std::make_shared<Enhancer>();
  struct Case {
    std::string name;
    Bytes bytes;
    std::string state;
    std::string reason_or_copy;
  };
  // Upper-case extensions are accepted and copies take a lowercase one; TIFF input is saved as
  // .jpg, while a .png name keeps .png. Names with no stem or no extension, and HEIC or GIF names,
  // are skipped whatever their bytes hold.
  const std::vector<Case> cases = {
      {"CAPS.JPG", jpeg, "done", "CAPS (enhanced).jpg"},
      {"scan.TIFF", fixtures::make_tiff(fixtures::noisy_photo(40, 30), 1), "done",
       "scan (enhanced).jpg"},
      // JPEG bytes behind a PNG name are read as the JPEG they are, and saved
      // as PNG.
      {"wrong.png", jpeg, "done", "wrong (enhanced).png"},
      {".jpg", jpeg, "skipped", "This format can't be enhanced yet"},
      {"ends.", jpeg, "skipped", "This format can't be enhanced yet"},
      {"photo.heic", jpeg, "skipped", "This format can't be enhanced yet"},
      {"anim.gif", jpeg, "skipped", "This format can't be enhanced yet"},
      {"broken.jpg", Bytes{0x00, 0x01, 0x02}, "failed", "Could not open the recovered photo"},
  };
  std::vector<FoundFile> photos;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // File ids are the case indexes 0 to 7, all in scan 1.
    enhancer->remember_recovered(1, i, folder.write(cases[i].name, cases[i].bytes));
    photos.push_back(photo(i));
  }
  // Deleted after it was recovered.
  enhancer->remember_recovered(1, 100, (folder.path() / "gone.jpg").string());
  photos.push_back(photo(100));
  Recorder recorder;
  const JobRun run = run_job(enhancer, recorder, photos, asking({Op::Autofix}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Json* last = run.final_of(i);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ((*last)["state"], cases[i].state);
    EXPECT_EQ((*last)["index"], i);
    // total counts every photo in the job, the eight cases plus the missing one: 9.
    EXPECT_EQ((*last)["total"], cases.size() + 1);
    if (cases[i].state == "done") {
      EXPECT_EQ((*last)["path"], (folder.path() / cases[i].reason_or_copy).string());
    } else {
      EXPECT_EQ((*last)["reason"], cases[i].reason_or_copy);
    }
  }
  const Json* gone = run.final_of(100);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ((*gone)["reason"], "Could not open the recovered photo");
  // Three done (CAPS.JPG, scan.TIFF, wrong.png), four skipped by their names, and two failed:
  // broken.jpg and the missing file.
  EXPECT_EQ(run.finished["enhanced"], 3);
  EXPECT_EQ(run.finished["skipped"], 4);
  EXPECT_EQ(run.finished["failed"], 2);
  // Only decoded photos get a working event.
  EXPECT_EQ(run.states()[7], std::vector<std::string>{"failed"});
  EXPECT_EQ(run.states()[3], std::vector<std::string>{"skipped"});
}

// A photo taken on its side and cut short: its stored rows end in a flat band,
// which is found and cut in the rows as stored before the photo is turned
// upright.
TEST(EnhanceJob, APortraitPhotoCutShortIsCroppedToWhatSurvived) {
  Folder folder;
  fixtures::ExifSpec exif;
  exif.orientation = 6;
  const Bytes whole = fixtures::with_jpeg_app1(fixtures::make_jpeg(fixtures::noisy_photo(160, 128)),
                                               fixtures::make_exif_block(exif));
  // Keeps the first half of the bytes, so the end of the image data is lost.
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  // The decoder still returns all 128 stored rows; those past the cut form the flat band the crop
  // looks for.
  auto stored = decode_from_memory(cut, ImageFormat::Jpeg);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored.value().height, 128u);

  auto enhancer = std::make_shared<Enhancer>();
  enhancer->remember_recovered(1, 1, folder.write("IMG_0002.JPG", cut));
  Recorder recorder;
  const JobRun run =
      run_job(enhancer, recorder, {photo(1, Condition::Damaged)}, asking({Op::Crop}));
  ASSERT_EQ(run.states()[1], (std::vector<std::string>{"working", "done"}));
  // The first event shows the photo upright and already cut.
  const Json& first = run.progress.front();
  // Upright, the 160 stored columns become the height and the stored rows that were kept become
  // the width.
  EXPECT_EQ(first["height"], 160);
  const std::uint32_t kept = first["width"];
  // The cut lands on a 16-row boundary, keeps at least 16 rows and removes at least 16 of the 128.
  EXPECT_GE(kept, 16u);
  EXPECT_LT(kept, 128u - 16u);
  EXPECT_EQ(kept % 16, 0u);
  const Image saved = decode_file((*run.final_of(1))["path"]);
  EXPECT_EQ(saved.width, kept);
  EXPECT_EQ(saved.height, 160u);
}

// Random bytes over the middle of a photo's data stop its decoder outright; the rows above
// them are still opened, and the band below is found and cut as a cut file's is.
TEST(EnhanceJob, APhotoWithRandomBytesInItsMiddleIsCroppedAboveThem) {
  Folder folder;
  const Bytes whole = fixtures::make_jpeg(fixtures::noisy_photo(480, 360));
  // Overwrites 4096 bytes starting 60% of the way into the file.
  const Bytes hit = fixtures::overwrite_random(whole, whole.size() * 6 / 10, 4096, 1);
  DecodeOptions strict;
  strict.strict = true;
  // Strict decoding refuses this file, so the job must open it without strict decoding.
  EXPECT_FALSE(decode_from_memory(hit, ImageFormat::Jpeg, strict));

  auto enhancer = std::make_shared<Enhancer>();
  enhancer->remember_recovered(1, 1, folder.write("IMG_0004.JPG", hit));
  Recorder recorder;
  const JobRun run =
      run_job(enhancer, recorder, {photo(1, Condition::Damaged)}, asking({Op::Crop}));
  ASSERT_EQ(run.states()[1], (std::vector<std::string>{"working", "done"}));
  const Image saved = decode_file((*run.final_of(1))["path"]);
  // Rows are cut, not columns: the width stays 480 and the height ends between 120 and 344, on a
  // 16-row boundary.
  EXPECT_EQ(saved.width, 480u);
  EXPECT_GE(saved.height, 120u);
  EXPECT_LT(saved.height, 360u - 16u);
  EXPECT_EQ(saved.height % 16, 0u);
}

TEST(EnhanceJob, APhotoTurnedByItsOrientationIsShownUpright) {
  Folder folder;
  fixtures::ExifSpec exif;
  exif.orientation = 6;
  const Bytes jpeg = fixtures::with_jpeg_app1(fixtures::make_jpeg(fixtures::noisy_photo(64, 48)),
                                              fixtures::make_exif_block(exif));
  auto enhancer = std::make_shared<Enhancer>();
  enhancer->remember_recovered(1, 1, folder.write("IMG_0003.JPG", jpeg));
  Recorder recorder;
  const JobRun run = run_job(enhancer, recorder, {photo(1)}, asking({Op::Autofix}));
  ASSERT_FALSE(run.progress.empty());
  // Stored as 64 by 48, the photo is turned to 48 by 64, both in the events and in the saved copy.
  EXPECT_EQ(run.progress.front()["width"], 48);
  EXPECT_EQ(run.progress.front()["height"], 64);
  const Image saved = decode_file((*run.final_of(1))["path"]);
  EXPECT_EQ(saved.width, 48u);
  EXPECT_EQ(saved.height, 64u);
}

TEST(EnhanceJob, APhotoListedTwiceIsSavedTwiceIntoTheChosenFolder) {
  Folder folder;
  auto enhancer = std::make_shared<Enhancer>();
  enhancer->remember_recovered(
      1, 9, folder.write("IMG_0009.JPG", fixtures::make_jpeg(fixtures::noisy_photo(32, 32))));
  const fs::path out = folder.path() / "out";
  fs::create_directories(out);
  Recorder recorder;
  Settings settings = asking({Op::Autofix});
  // Copies go into this folder instead of beside the recovered file.
  settings.folder = out.string();
  // With the same photo twice, the second copy finds the first one's name taken and gets "
  // (enhanced 2)".
  const JobRun run = run_job(enhancer, recorder, {photo(9), photo(9)}, settings);
  EXPECT_EQ(run.finished["enhanced"], 2);
  EXPECT_TRUE(fs::exists(out / "IMG_0009 (enhanced).jpg"));
  EXPECT_TRUE(fs::exists(out / "IMG_0009 (enhanced 2).jpg"));
  // Nothing goes beside the photo when a folder was chosen.
  EXPECT_FALSE(fs::exists(folder.path() / "IMG_0009 (enhanced).jpg"));
}

TEST(EnhanceJob, AStopDuringTheTilesEndsThePhotoWithoutAWord) {
  Folder folder;
  auto enhancer = std::make_shared<Enhancer>();
  const Bytes jpeg = fixtures::make_jpeg(fixtures::noisy_photo(96, 64));
  enhancer->remember_recovered(1, 1, folder.write("IMG_0001.JPG", jpeg));
  Recorder recorder;
  // Runs on the emitting thread before the event is recorded, so the job is asked to stop as its
  // third tile is reported.
  recorder.hook = [&](const std::string& name, const Json& payload) {
    if (name == "enhance-progress" && payload["tiles_done"] == 3) enhancer->stop_job(1);
  };
  const JobRun run = run_job(enhancer, recorder, {photo(1)}, asking({Op::Upscale}));
  // A stopped photo is counted as none of enhanced, skipped or failed.
  EXPECT_EQ(run.finished,
            (Json{{"job", 1}, {"enhanced", 0}, {"skipped", 0}, {"failed", 0}, {"stopped", true}}));
  for (const Json& p : run.progress) {
    EXPECT_EQ(p["state"], "working");
    EXPECT_LE(p["tiles_done"], 3);
  }
  // One event before the tiles plus tiles 1 to 3; no done, skipped or failed event follows.
  EXPECT_EQ(run.progress.size(), 4u);
  // Only the recovered file remains in the folder, so no partial copy was saved.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(enhancer->job_running(1));
}

TEST(EnhanceJob, TwoJobsRunAtOnceWithTheirOwnFlagsAndCounts) {
  Folder folder;
  auto enhancer = std::make_shared<Enhancer>();
  enhancer->remember_recovered(
      1, 1, folder.write("IMG_0001.JPG", fixtures::make_jpeg(fixtures::noisy_photo(200, 150))));
  Recorder recorder;
  recorder.hook = [&](const std::string& name, const Json& payload) {
    // Only job 1 is stopped, after its first tile; job 2, on the same photo, must still run to its
    // end.
    if (name == "enhance-progress" && payload["job"] == 1 && payload["tiles_done"] == 1) {
      enhancer->stop_job(1);
    }
  };
  const std::uint32_t one =
      launch_enhance_job(enhancer, recorder.emitter(), {1, {photo(1)}, asking({Op::Upscale})});
  const std::uint32_t two =
      launch_enhance_job(enhancer, recorder.emitter(), {1, {photo(1)}, asking({Op::Autofix})});
  // Job ids come from the Enhancer in launch order, starting at 1.
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(two, 2u);
  EXPECT_EQ(recorder.wait_job(1).second["stopped"], true);
  const Json finished = recorder.wait_job(2).second;
  EXPECT_EQ(finished["stopped"], false);
  EXPECT_EQ(finished["enhanced"], 1);
  // Stopping a job that has ended changes nothing.
  enhancer->stop_job(2);
  enhancer->stop_job(77);
  EXPECT_FALSE(enhancer->job_running(2));
}

// An emitter that fails inside the workers, on every progress event, must not keep the job
// from its end: the interface waits for that one event.
TEST(EnhanceJob, AWorkerThatFailsUnexpectedlyStillLetsTheJobEnd) {
  Folder folder;
  auto enhancer = std::make_shared<Enhancer>();
  enhancer->remember_recovered(
      1, 1, folder.write("IMG_0001.JPG", fixtures::make_jpeg(fixtures::noisy_photo(48, 32))));
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::string> finished;
  int progress = 0;
  // Records finished events; every progress event is counted and then throws.
  const auto emit = events_of([&](std::string_view name, std::string payload) {
    std::lock_guard lock(mutex);
    if (name == "enhance-finished") {
      finished.push_back(std::move(payload));
      ended.notify_all();
      return;
    }
    ++progress;
    throw std::runtime_error("the window is gone");
  });
  const std::uint32_t job =
      launch_enhance_job(enhancer, emit, {1, {photo(1), photo(2)}, asking({Op::Upscale})});
  std::unique_lock lock(mutex);
  // wait_for returns false if the hang limit passed with no finished event.
  ASSERT_TRUE(ended.wait_for(lock, testing::kHangLimit, [&] { return !finished.empty(); }));
  // Exactly one finished event, with its keys in the order job, enhanced, skipped, failed,
  // stopped.
  EXPECT_EQ(finished, std::vector<std::string>{
                          R"({"job":1,"enhanced":1,"skipped":0,"failed":1,"stopped":false})"});
  // Although every send threw, photo 1 still sent its working event, 24 tiles and done, and photo
  // 2 sent its failed event.
  EXPECT_EQ(progress, 1 + 24 + 1 + 1);
  EXPECT_FALSE(enhancer->job_running(job));
}

TEST(EnhanceJob, APanoramaOfMorePixelsThanACameraMakesIsOpenedWhileItFitsInMemory) {
  // Just over 2^27 pixels, and 403 MB decoded: under the 512 MiB a decoded picture may take.
  constexpr std::uint32_t kWidth = 16385, kHeight = 8193;
  // The pixel count alone is over the default pixel limit, so it is the byte limit that lets this
  // picture open.
  static_assert(std::uint64_t{kWidth} * kHeight > kDefaultMaxPixels);
  static_assert(std::uint64_t{kWidth} * kHeight * 3 < kDefaultMaxImageBytes);
  Folder folder;
  auto enhancer = std::make_shared<Enhancer>();
  enhancer->remember_recovered(
      1, 1,
      folder.write("PANO_0001.JPG", fixtures::make_flat_jpeg(kWidth, kHeight, {90, 120, 160})));
  Recorder recorder;
  const JobRun run = run_job(enhancer, recorder, {photo(1)}, asking({Op::Crop}));
  EXPECT_EQ(run.states()[1], (std::vector<std::string>{"working", "skipped"}));
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.front()["width"], kWidth);
  EXPECT_EQ(run.progress.front()["height"], kHeight);
}

TEST(EnhanceJob, APhotoWithoutTheMemoryForItsWorkFailsForThatNotForSaving) {
  // An out-of-memory error gets one general message in place of the step's own; other errors keep
  // their message.
  EXPECT_EQ(enhance_failure_reason(
                {ImageErrorKind::OutOfMemory, "Not enough memory to sharpen the image."}),
            "Not enough memory to enhance this photo.");
  EXPECT_EQ(enhance_failure_reason({ImageErrorKind::Invalid, "The image has no pixels."}),
            "The image has no pixels.");
}

TEST(EnhanceJob, WorkersLeaveOneProcessorFreeAndNeverPassThree) {
  // One worker for each processor beyond the first, with at least one and at most three: 3
  // processors give 2, 4 give 3, and 64 still give 3.
  const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 1}, {1, 1}, {2, 1}, {3, 2},
                                                            {4, 3}, {8, 3}, {64, 3}};
  for (const auto& [processors, workers] : cases) {
    EXPECT_EQ(enhance_worker_count(processors), workers) << processors;
  }
}

TEST(EnhanceJob, ProgressKeepsItsKeysInOrderAndLeavesOutWhatIsUnset) {
  EnhanceProgress p;
  p.job = 3;
  p.file_id = 8;
  p.index = 1;
  p.total = 2;
  p.state = "working";
  p.tiles_done = 5;
  p.tile = EnhanceTile{4, 0, std::nullopt};
  // Keys come in a fixed order; cols 6 and rows 4 are written even with no tile, an unset data_url
  // is null, result_url and path appear only once set, and ai_redrawn defaults to false.
  EXPECT_EQ(enhance_progress_json(p),
            R"({"job":3,"file_id":8,"index":1,"total":2,"state":"working","cols":6,"rows":4,)"
            R"("tiles_done":5,"tile":{"col":4,"row":0,"data_url":null},"ai_redrawn":false})");
  // Once the tile is reset it is written as null, not left out.
  p.tile.reset();
  p.state = "done";
  p.result_url = "data:image/jpeg;base64,AA==";
  p.path = "/x/a (enhanced).jpg";
  EXPECT_EQ(enhance_progress_json(p),
            R"({"job":3,"file_id":8,"index":1,"total":2,"state":"done","cols":6,"rows":4,)"
            R"("tiles_done":5,"tile":null,"result_url":"data:image/jpeg;base64,AA==",)"
            R"("path":"/x/a (enhanced).jpg","ai_redrawn":false})");
}

}  // namespace
}  // namespace tsn
