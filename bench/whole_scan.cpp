// A whole scan of a 1 GiB card of mixed formats from the page cache, to "done", as the
// application runs it: whether the deep pass keeps its pace while the checks run.
//
//     whole_scan_bench [DATA_DIR]
//
// The card (bench/mixed_card.h) is made once and cached in DATA_DIR (build/bench-data by
// default). In the same run the bench reads it plainly in 8 MiB pieces, the reference, and
// runs the engine's deep pass over it alone; then each round scans it through the scan service
// in a process of its own, with the condition checks and the real image tool, and prints
//  - the time to "done";
//  - the deep pass inside the scan: from its start to its last read, its MB/s, and that as a
//    share of the plain read and of the pass alone;
//  - what the deep pass's thread did in that time: on a core, waiting for one, or neither
//    (waiting on a lock, a page or a read);
//  - the verdicts, and the peak memory of the scan's process.
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/scan/app_handle.h"
#include "app/scan/app_state.h"
#include "app/scan/scan.h"
#include "app/scan/scan_commands.h"
#include "app/scan/target.h"
#include "bench/mixed_card.h"
#include "bench/scan_timing.h"
#include "engine/scan.h"

namespace {

using tsn::bench::child_peak_mb;
using tsn::bench::Clock;
using tsn::bench::open_image;
using tsn::bench::plain_read_seconds;
using tsn::bench::seconds;
namespace fs = std::filesystem;

constexpr int kRounds = 3;
// The goal for the deep pass inside a whole scan, as a share of a plain read.
constexpr double kGoalShare = 0.5;

// The engine's deep pass over the image with nothing else running; answers its seconds.
double deep_pass_alone_seconds(const std::shared_ptr<tsn::FileSource>& image) {
  const tsn::ScanFlag stop{false}, pause{false};
  tsn::ScanPlan plan;
  plan.quick = true;
  plan.deep = true;
  const auto started = Clock::now();
  const auto scanned = tsn::scan_source(image, std::move(plan), stop, pause, [](tsn::ScanEvent) {});
  if (!scanned) std::exit(1);
  return seconds(Clock::now() - started);
}

// ---- One scan, in a process of its own

// How the calling thread has spent its life so far, as the kernel counts it.
struct ThreadTimes {
  Clock::time_point at{};
  double on_core = 0;  // seconds running
  double queued = 0;   // seconds ready to run but waiting for a core
  long minor_faults = 0;
};

ThreadTimes this_thread_times() {
  ThreadTimes t;
  t.at = Clock::now();
  std::ifstream stat(fmt::format("/proc/self/task/{}/schedstat", ::gettid()));
  double run_ns = 0, wait_ns = 0;
  if (stat >> run_ns >> wait_ns) {
    t.on_core = run_ns / 1e9;
    t.queued = wait_ns / 1e9;
  }
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  t.minor_faults = usage.ru_minflt;
  return t;
}

// The image as the scan's drive: notes, on the deep pass's own thread, when the pass starts and
// when it reads the image's last bytes.
class WatchedImage final : public tsn::Source {
 public:
  explicit WatchedImage(tsn::SharedSource image) : image_(std::move(image)) {}

  std::uint64_t size() const override { return image_->size(); }
  tsn::Result<std::size_t> read_at(std::uint64_t offset,
                                   std::span<std::uint8_t> buf) const override {
    auto got = image_->read_at(offset, buf);
    const pid_t deep = deep_thread_.load(std::memory_order_relaxed);
    if (got && deep != 0 && offset + got.value() >= size() && ::gettid() == deep) {
      const ThreadTimes now = this_thread_times();
      std::lock_guard lock(mutex_);
      end_ = now;
    }
    return got;
  }

  // Called on the scan's thread as its deep pass starts.
  void deep_pass_starts() {
    const ThreadTimes now = this_thread_times();
    std::lock_guard lock(mutex_);
    start_ = now;
    deep_thread_.store(::gettid());
  }
  std::optional<std::pair<ThreadTimes, ThreadTimes>> deep_pass() const {
    std::lock_guard lock(mutex_);
    if (!start_ || !end_) return std::nullopt;
    return std::pair(*start_, *end_);
  }

 private:
  tsn::SharedSource image_;
  std::atomic<pid_t> deep_thread_{0};
  mutable std::mutex mutex_;
  std::optional<ThreadTimes> start_;
  mutable std::optional<ThreadTimes> end_;
};

// The child's side: one scan of the image through the scan service, its figures printed.
int scan_child(const fs::path& image_path, double plain_mb_per_s, double alone_mb_per_s) {
  const tsn::bench::ScratchFolder root;
  auto image = std::make_shared<WatchedImage>(open_image(image_path));
  const double mb = static_cast<double>(image->size()) / 1e6;
  auto events = std::make_shared<tsn::bench::TimingEmitter>();
  bool deep_seen = false;
  events->also = [&](std::string_view name, const std::string& payload) {
    // Sent on the scan's own thread, as its deep pass begins.
    if (name != "scan-progress" || deep_seen) return;
    if (nlohmann::json::parse(payload, nullptr, false).value("phase", "") != "deep") return;
    deep_seen = true;
    image->deep_pass_starts();
  };
  tsn::AppHandle app = tsn::bench::bench_app(events, root.path(), TSN_IMGTOOL_PATH);
  app.open_device = [image](const std::string&) {
    return tsn::Result<tsn::SharedSource>(tsn::SharedSource(image));
  };
  tsn::AppState state;
  const auto started = Clock::now();
  const std::uint32_t id =
      tsn::start_scan(state, app, {tsn::ScanTarget::Type::Device, "sdz", "Card", ""});
  events->wait_for_end();
  if (!events->error_.empty()) {
    std::fprintf(stderr, "the scan failed: %s\n", events->error_.c_str());
    return 1;
  }
  const auto deep = image->deep_pass();
  if (!deep) {
    std::fputs("the deep pass was not seen to its end\n", stderr);
    return 1;
  }
  const auto& [from, to] = *deep;
  const double wall = seconds(to.at - from.at);
  const double on_core = to.on_core - from.on_core, queued = to.queued - from.queued;
  const auto files = tsn::find_scan(state, id).value()->files_snapshot();
  std::printf(
      "  done after %.2f s; deep pass %.2f s, %.0f MB/s = %.2f of a plain read (goal %.1f), "
      "%.2f of the pass alone\n",
      seconds(*events->ended_ - started), wall, mb / wall, mb / wall / plain_mb_per_s, kGoalShare,
      mb / wall / alone_mb_per_s);
  std::printf(
      "    its thread: %.2f s on a core, %.2f s waiting for one, %.2f s neither; "
      "%ld page faults\n",
      on_core, queued, std::max(0.0, wall - on_core - queued), to.minor_faults - from.minor_faults);
  std::printf("    found %zu: %s\n", files.size(), tsn::bench::count_by(files, true).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string_view(argv[1]) == "--scan") {
      return scan_child(argv[2], std::stod(argv[3]), std::stod(argv[4]));
    }
    const fs::path dir = argc > 1 ? argv[1] : "build/bench-data";
    const auto card = tsn::bench::mixed_card(dir, TSN_SOURCE_DIR);
    if (!card) {
      std::fprintf(stderr, "cannot make the card image in %s\n", dir.c_str());
      return 1;
    }
    const auto image = open_image(card->image);
    const double mb = static_cast<double>(image->size()) / 1e6;
    plain_read_seconds(*image);
    const double plain = mb / plain_read_seconds(*image);
    const double alone = mb / deep_pass_alone_seconds(image);
    std::printf("a %.0f MB card of mixed formats, %u cores:\n%s", mb,
                std::thread::hardware_concurrency(), card->description.c_str());
    std::printf("plain read from the page cache: %.0f MB/s\n", plain);
    std::printf("the deep pass alone:            %.0f MB/s = %.2f of a plain read\n", alone,
                alone / plain);
    std::printf("whole scans through the scan service, %d rounds:\n", kRounds);
    for (int round = 0; round < kRounds; ++round) {
      const auto peak = child_peak_mb({"whole_scan_bench", "--scan", card->image.string(),
                                       fmt::format("{}", plain), fmt::format("{}", alone)});
      if (!peak) {
        std::fputs("a scan failed\n", stderr);
        return 1;
      }
      std::printf("    peak memory %.0f MB\n", *peak);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "whole_scan_bench: %s\n", e.what());
    return 1;
  }
}
