// What enhancing one camera photo costs: a 12 MP JPEG with automatic levels and a 2x
// enlargement, sharpened in its 24 tiles and saved as an enhanced copy at 8000 x 6000.
//
//     enhance_photo_bench
//
// Makes (deterministically) a 4000 x 3000 photo-like picture, writes it as a JPEG at quality
// 90 into a scratch folder, then, best of three, one thread:
//  - each stage of the worker in sequence as the worker runs them: read and decode, automatic
//    levels, the before and stage previews, sharpening and enlargement in tiles, saving the
//    copy, and the result's preview; the whole photo is their sum, against the goal;
//  - the same photo as one job of the enhancement service, from its start to its
//    "enhance-finished", with the tiles its events reported.
// The reference beside them is a plain read of the photo's file from the page cache.
#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/enhance_jobs.h"
#include "base/file_io.h"
#include "bench/camera_card.h"
#include "bench/scan_timing.h"
#include "enhance/data_url.h"
#include "enhance/enhancer.h"
#include "enhance/levels.h"
#include "enhance/save.h"
#include "enhance/sharpen.h"
#include "imaging/decode.h"
#include "imaging/jpeg_encode.h"

namespace {

using tsn::bench::Clock;
using tsn::bench::seconds;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 4000, kHeight = 3000;
constexpr int kRounds = 3;
constexpr double kGoalSeconds = 4.0;
constexpr std::uint32_t kScale = 2;
constexpr tsn::Strength kStrength = tsn::Strength::Standard;
constexpr std::uint32_t kScanId = 1;
constexpr std::uint64_t kFileId = 7;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "enhance_photo_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  auto bytes = tsn::read_file_bytes(path, std::size_t{1} << 30);
  if (!bytes) fail("cannot read " + path.string());
  return std::move(*bytes);
}

// The stages of one photo, in the worker's order.
struct Stages {
  double decode = 0;
  double levels = 0;
  double previews = 0;
  double tiles = 0;
  double save = 0;
  double whole = 0;
  unsigned tile_count = 0;

  void keep_best(const Stages& run) {
    decode = std::min(decode, run.decode);
    levels = std::min(levels, run.levels);
    previews = std::min(previews, run.previews);
    tiles = std::min(tiles, run.tiles);
    save = std::min(save, run.save);
    whole = std::min(whole, run.whole);
    tile_count = run.tile_count;
  }
};

Stages run_stages(const fs::path& photo, const fs::path& folder) {
  Stages t;
  const auto started = Clock::now();
  auto lap = [last = started]() mutable {
    const auto now = Clock::now();
    const double s = seconds(now - last);
    last = now;
    return s;
  };
  const std::vector<std::uint8_t> bytes = read_file(photo);
  auto decoded = tsn::decode_declared(bytes, tsn::ImageFormat::Jpeg);
  if (!decoded) fail("decode: " + decoded.error().text);
  t.decode = lap();
  const auto before = tsn::preview_data_url(decoded.value().image);
  t.previews = lap();
  auto levelled = tsn::auto_levels(decoded.value().image);
  if (!levelled) fail("levels: " + levelled.error().text);
  t.levels = lap();
  const auto stage = tsn::preview_data_url(levelled.value());
  t.previews += lap();
  const std::atomic<bool> stop{false};
  auto sharpened = tsn::sharpen_in_tiles(
      levelled.value(), kScale, kStrength, stop,
      [&](std::uint32_t, std::uint32_t, std::uint32_t, std::optional<std::string> url) {
        if (url) ++t.tile_count;
      });
  if (!sharpened || !sharpened.value().has_value()) fail("sharpening failed");
  t.tiles = lap();
  const tsn::Image& result = *sharpened.value();
  auto saved = tsn::save_enhanced_copy(result, photo.string(), folder.string());
  if (!saved) fail("save: " + saved.error());
  t.save = lap();
  const auto after = tsn::preview_data_url(result);
  t.previews += lap();
  if (!before || !stage || !after) fail("a preview was refused");
  t.whole = seconds(Clock::now() - started);
  return t;
}

// Keeps the time of the job's last event and counts the tiles its events carried.
class JobEvents final : public tsn::EventEmitter {
 public:
  void emit(std::string_view name, std::string payload) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (name == "enhance-progress") {
      const auto json = nlohmann::json::parse(payload, nullptr, false);
      if (json.is_object() && json.contains("tile") && json["tile"].is_object()) ++tiles_;
      if (json.is_object() && json.value("state", "") == "done") done_ = true;
      return;
    }
    if (name != "enhance-finished") return;
    finished_ = now;
    changed_.notify_all();
  }

  // When "enhance-finished" came, how many tiles were reported, and whether the photo was done.
  std::tuple<Clock::time_point, unsigned, bool> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_.has_value(); });
    return {*finished_, tiles_, done_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> finished_;
  unsigned tiles_ = 0;
  bool done_ = false;
};

struct JobRun {
  double seconds = 0;
  unsigned tiles = 0;
};

JobRun run_job(const fs::path& photo, const fs::path& folder) {
  auto enhancer = std::make_shared<tsn::Enhancer>();
  enhancer->remember_recovered(kScanId, kFileId, photo.string());
  tsn::FoundFile file;
  file.id = kFileId;
  file.name = photo.filename().string();
  file.ext = "jpg";
  file.kind = tsn::FileKind::Photo;
  file.condition = tsn::Condition::Intact;
  tsn::EnhanceRequest request;
  request.scan_id = kScanId;
  request.photos = {file};
  request.settings.ops = {tsn::Op::Autofix, tsn::Op::Upscale};
  request.settings.scale = kScale;
  request.settings.strength = kStrength;
  request.settings.folder = folder.string();
  auto events = std::make_shared<JobEvents>();
  const auto started = Clock::now();
  tsn::launch_enhance_job(enhancer, tsn::enhance_events(events), std::move(request));
  const auto [finished, tiles, done] = events->wait();
  if (!done) fail("the job did not enhance the photo");
  return {seconds(finished - started), tiles};
}

double plain_read_seconds(const fs::path& photo) {
  const auto started = Clock::now();
  const std::vector<std::uint8_t> bytes = read_file(photo);
  if (bytes.empty()) fail("the photo is empty");
  return seconds(Clock::now() - started);
}

// A fresh folder for each run's copy, so that every save writes the same name.
fs::path fresh_folder(const fs::path& root, int run) {
  const fs::path folder = root / fmt::format("out-{}", run);
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  return folder;
}

}  // namespace

int main() {
  try {
    const tsn::bench::ScratchFolder scratch;
    if (scratch.path().empty()) fail("no scratch folder");
    const fs::path photo = scratch.path() / "IMG_0001.jpg";
    auto jpeg =
        tsn::encode_jpeg(tsn::bench::camera_picture(kWidth, kHeight, 0x5EED, 14), {.quality = 90});
    if (!jpeg) fail("encode: " + jpeg.error().text);
    const auto& bytes = jpeg.value();
    if (!tsn::replace_file(
            photo, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
      fail("cannot write " + photo.string());
    }
    plain_read_seconds(photo);
    double read = 1e30;
    for (int i = 0; i < kRounds; ++i) read = std::min(read, plain_read_seconds(photo));

    std::printf(
        "a %u x %u photo, %.1f MB JPEG; autofix and %ux upscale (standard), one thread, "
        "best of %d\n",
        kWidth, kHeight, jpeg.value().size() / 1e6, kScale, kRounds);
    std::printf("plain read of the file (the reference): %8.3f s\n", read);

    Stages best{1e30, 1e30, 1e30, 1e30, 1e30, 1e30, 0};
    for (int run = 0; run < kRounds; ++run) {
      best.keep_best(run_stages(photo, fresh_folder(scratch.path(), run)));
    }
    std::printf("  read and decode                       %8.3f s\n", best.decode);
    std::printf("  automatic levels                      %8.3f s\n", best.levels);
    std::printf("  previews (before, stage, result)      %8.3f s\n", best.previews);
    std::printf("  enlarge and sharpen, %2u tiles shown   %8.3f s\n", best.tile_count, best.tiles);
    std::printf("  save the 8000 x 6000 copy             %8.3f s\n", best.save);
    std::printf("whole photo, stage by stage             %8.3f s (goal %.1f s, %.0fx the read)\n",
                best.whole, kGoalSeconds, best.whole / read);

    JobRun job{1e30, 0};
    for (int run = 0; run < kRounds; ++run) {
      const JobRun r = run_job(photo, fresh_folder(scratch.path(), kRounds + run));
      if (r.seconds < job.seconds) job = r;
    }
    std::printf("whole photo as one job, to its end event %7.3f s (goal %.1f s), %u tile events\n",
                job.seconds, kGoalSeconds, job.tiles);
    const bool met = best.tile_count == 24 && job.tiles == 24;
    if (!met) std::printf("not every tile was reported\n");
    return met ? 0 : 1;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
