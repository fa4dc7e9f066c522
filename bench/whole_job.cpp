// The whole job on a camera card: whether the condition checks keep up with a fast drive,
// how the checks scale over the cores, and how much memory a scan takes with previews open.
//
//     whole_job_bench [DATA_DIR]
//
// Makes (once, deterministically) a 1 GiB card of camera-sized photos, RAW files, videos and
// documents with no file system left, cached in DATA_DIR (build/bench-data by default). Then:
//  - scans it through the scan service as the application scans a drive, the drive played by
//    the image behind a 400 MB/s throttle (a USB 3 SSD), with the checks on their pool and,
//    as the reference, on one worker as the single checker had them;
//  - checks every photo found with check_files from the page cache, on one worker and on all;
//  - in a child process of its own, scans it from the page cache while previews of every
//    photo found are made on 8 threads at once, and reports the child's peak memory, with
//    that of the scan alone.
// Times are from the start of the scan; "deep end" is when the drive delivered its last byte
// (or the pass's last event, if later), "checks end" the last scan-checked, and "lag/scan"
// how long the checks ran on after the deep pass, as a share of the whole scan.

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/scan/app_handle.h"
#include "app/scan/checker.h"
#include "app/scan/id_channel.h"
#include "app/scan/previews.h"
#include "app/scan/scan_commands.h"
#include "bench/camera_card.h"
#include "bench/scan_timing.h"
#include "bench/throttled_drive.h"

namespace {

using tsn::bench::bench_app;
using tsn::bench::child_peak_mb;
using tsn::bench::Clock;
using tsn::bench::count_by;
using tsn::bench::open_image;
using tsn::bench::plain_read_seconds;
using tsn::bench::seconds;
namespace fs = std::filesystem;

// A USB 3 SSD, as its owner sees it through a card reader or an enclosure.
constexpr double kDriveBytesPerSecond = 400e6;
constexpr int kScanRounds = 3;
constexpr int kCheckRounds = 2;
constexpr int kMemoryRounds = 2;
// The interface asks for previews at most this many at once, on its task pool.
constexpr unsigned kPreviewThreads = 8;

struct ScanTimes {
  double scan = 0;
  double deep_end = 0;
  double checks_end = 0;
  std::size_t verdicts = 0;
  std::vector<tsn::FoundFile> files;

  // How long the checks ran on after the deep pass, as a share of the whole scan.
  double lag() const { return std::max(0.0, checks_end - deep_end) / scan; }
};

// One scan of the card as the application scans a drive, the drive played by the image
// behind the throttle.
ScanTimes scan_through_drive(const fs::path& image, unsigned check_workers) {
  const tsn::bench::ScratchFolder root;
  auto drive =
      std::make_shared<tsn::bench::ThrottledDrive>(open_image(image), kDriveBytesPerSecond);
  auto events = std::make_shared<tsn::bench::TimingEmitter>();
  tsn::AppHandle app = bench_app(events, root.path(), TSN_IMGTOOL_PATH, check_workers);
  app.open_device = [drive](const std::string&) {
    return tsn::Result<tsn::SharedSource>(tsn::SharedSource(drive));
  };
  tsn::AppState state;
  const auto started = Clock::now();
  const std::uint32_t id =
      tsn::start_scan(state, app, {tsn::ScanTarget::Type::Device, "sdz", "Camera card", ""});
  events->wait_for_end();
  if (!events->error_.empty()) {
    std::fprintf(stderr, "the scan failed: %s\n", events->error_.c_str());
    std::exit(1);
  }
  // The pass's last event may come up to an event interval before its end; the drive's last
  // delivery is the end of its reading.
  const auto deep_end =
      std::max(events->last_pass_event_, drive->last_delivery().value_or(started));
  ScanTimes t;
  t.scan = seconds(*events->ended_ - started);
  t.deep_end = seconds(deep_end - started);
  t.checks_end = seconds(events->last_checked_.value_or(deep_end) - started);
  t.verdicts = events->verdicts_;
  t.files = tsn::find_scan(state, id).value()->files_snapshot();
  return t;
}

// Verdicts keyed by where each file starts, so that runs compare whatever ids they gave.
std::map<std::uint64_t, tsn::Condition> verdicts_by_place(
    const std::vector<tsn::FoundFile>& files) {
  std::map<std::uint64_t, tsn::Condition> out;
  for (const auto& f : files) {
    if (!f.extents.empty()) out[f.extents.front().offset] = f.condition;
  }
  return out;
}

void print_scan(std::string_view what, const ScanTimes& t, std::string_view note) {
  std::printf("  %-18s %6.2f s %7.2f s %8.2f s %8.2f %s\n", std::string(what).c_str(), t.scan,
              t.deep_end, t.checks_end, t.lag(), std::string(note).c_str());
}

// Answers the files the pool's scan found.
std::vector<tsn::FoundFile> measure_drive_scans(const fs::path& image, std::uint64_t size,
                                                unsigned workers) {
  std::optional<ScanTimes> pool, single;
  for (int round = 0; round < kScanRounds; ++round) {
    ScanTimes p = scan_through_drive(image, 0);
    if (!pool || p.scan < pool->scan) pool = std::move(p);
    ScanTimes s = scan_through_drive(image, 1);
    if (!single || s.scan < single->scan) single = std::move(s);
  }
  std::printf("\nscan through a %.0f MB/s drive (the drive alone %.2f s), shortest of %d:\n",
              kDriveBytesPerSecond / 1e6, static_cast<double>(size) / kDriveBytesPerSecond,
              kScanRounds);
  std::printf("  %-18s %8s %9s %10s %8s\n", "", "scan", "deep end", "checks end", "lag/scan");
  print_scan(fmt::format("{} check workers", workers), *pool, "(goal 0.10)");
  print_scan("1 check worker", *single, "(the single checker)");
  std::printf("  found %zu: %s\n", pool->files.size(), count_by(pool->files, false).c_str());
  std::printf("  verdicts sent %zu and %zu: %s; the same on both: %s\n", pool->verdicts,
              single->verdicts, count_by(pool->files, true).c_str(),
              verdicts_by_place(pool->files) == verdicts_by_place(single->files) ? "yes" : "NO");
  return pool->files;
}

// Every photo checked with check_files from the page cache, on one worker and on all.
void measure_checks(const fs::path& image, const std::vector<tsn::FoundFile>& found) {
  std::vector<tsn::FoundFile> photos;
  for (const auto& f : found) {
    if (f.kind != tsn::FileKind::Photo) continue;
    photos.push_back(f);
    photos.back().condition = tsn::Condition::Unchecked;
  }
  const tsn::bench::ScratchFolder root;
  const tsn::AppHandle app = bench_app(nullptr, root.path(), TSN_IMGTOOL_PATH);
  const unsigned workers = tsn::check_worker_count(app);
  const auto source = open_image(image);
  double one = 1e9, all = 1e9;
  std::vector<std::optional<tsn::Condition>> by_one, by_all;
  for (int round = 0; round < kCheckRounds; ++round) {
    auto started = Clock::now();
    by_one = tsn::check_files(app, *source, photos, 1);
    one = std::min(one, seconds(Clock::now() - started));
    started = Clock::now();
    by_all = tsn::check_files(app, *source, photos, workers);
    all = std::min(all, seconds(Clock::now() - started));
  }
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  std::printf("\nchecking the %zu photos found, from the page cache, best of %d:\n", photos.size(),
              kCheckRounds);
  std::printf("  1 worker:   %7.2f s\n", one);
  std::printf("  %u workers: %7.2f s\n", workers, all);
  std::printf("  ratio:      %7.2f (goal 1.5/(cores-1) = %.2f); the same verdicts: %s\n", all / one,
              1.5 / (cores - 1), by_one == by_all ? "yes" : "NO");
}

// ---- Peak memory, each in a process of its own

// The child's side: a scan of the image from the page cache, and with `previews` a preview
// of every photo it finds, made as the interface asks for them, kPreviewThreads at once.
int memory_child(bool previews, const fs::path& image) {
  const tsn::bench::ScratchFolder root;
  auto events = std::make_shared<tsn::bench::TimingEmitter>();
  tsn::IdChannel photos;
  const std::string photo_kind(tsn::file_kind_name(tsn::FileKind::Photo));
  std::atomic<std::size_t> asked{0}, made{0};
  if (previews) {
    events->also = [&photos, &photo_kind, &asked](std::string_view name,
                                                  const std::string& payload) {
      if (name != "scan-found") return;
      const auto json = nlohmann::json::parse(payload, nullptr, false);
      if (!json.contains("files")) return;
      for (const auto& f : json["files"]) {
        if (f.value("kind", "") != photo_kind) continue;
        photos.send(f.value("id", std::uint64_t{0}));
        asked.fetch_add(1);
      }
    };
  }
  const tsn::AppHandle app = bench_app(events, root.path(), TSN_IMGTOOL_PATH);
  tsn::AppState state;
  const std::uint32_t id =
      tsn::start_scan(state, app, {tsn::ScanTarget::Type::Image, "", "", image.string()});
  const auto scan = tsn::find_scan(state, id).value();
  const fs::path cache = app.cache_dir().value();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < (previews ? kPreviewThreads : 0); ++i) {
    threads.emplace_back([&] {
      while (const auto file = photos.receive()) {
        auto reply = tsn::render_preview(cache, scan, *file, tsn::kPreviewMaxPx, app.image_tool);
        if (reply && reply.value().data_url) made.fetch_add(1);
      }
    });
  }
  events->wait_for_end();
  photos.close();
  for (auto& t : threads) t.join();
  // A preview that fails leaves the peak short of the whole load: said, not hidden.
  if (made.load() != asked.load()) {
    std::printf("  only %zu of %zu previews were made\n", made.load(), asked.load());
  }
  return events->error_.empty() ? 0 : 1;
}

// A peak depends on how the decodes happen to overlap: the highest of a few runs is the one
// that says what memory a user's machine must have.
void measure_memory(const fs::path& image, unsigned workers) {
  double alone = 0, with_previews = 0;
  for (int round = 0; round < kMemoryRounds; ++round) {
    const auto a = child_peak_mb({"whole_job_bench", "--memory-child", "scan", image});
    const auto p = child_peak_mb({"whole_job_bench", "--memory-child", "scan+previews", image});
    if (!a || !p) {
      std::fputs("a memory run failed\n", stderr);
      std::exit(1);
    }
    alone = std::max(alone, *a);
    with_previews = std::max(with_previews, *p);
  }
  std::printf("\npeak memory of a scan from the page cache, %u check workers, highest of %d:\n",
              workers, kMemoryRounds);
  std::printf("  scan alone:                 %7.0f MB\n", alone);
  std::printf("  with previews, %u at once:   %7.0f MB (goal under 1000 MB)\n", kPreviewThreads,
              with_previews);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string_view(argv[1]) == "--memory-child") {
      return memory_child(std::string_view(argv[2]) == "scan+previews", argv[3]);
    }
    const fs::path dir = argc > 1 ? argv[1] : "build/bench-data";
    const auto card = tsn::bench::camera_card(dir);
    if (!card) {
      std::fprintf(stderr, "cannot make the card image in %s\n", dir.c_str());
      return 1;
    }
    const auto image = open_image(card->image);
    const double mb = static_cast<double>(image->size()) / 1e6;
    plain_read_seconds(*image);
    const double read = plain_read_seconds(*image);
    const unsigned workers = tsn::check_worker_count(bench_app(nullptr, dir, TSN_IMGTOOL_PATH));
    std::printf("a %.0f MB camera card, %u cores; planted %zu files:\n%s", mb,
                std::thread::hardware_concurrency(), card->planted.size(),
                tsn::bench::describe_planted(card->planted).c_str());
    std::printf("plain read from the page cache: %.0f MB/s\n", mb / read);

    // Memory first, while this process is still small: a child starts as a copy of it.
    measure_memory(card->image, workers);
    const auto found = measure_drive_scans(card->image, image->size(), workers);
    measure_checks(card->image, found);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "whole_job_bench: %s\n", e.what());
    return 1;
  }
}
