// A flood of preview calls through the real dispatcher's stdio host: a scan of the camera card
// to "done", then 10,000 previews of its photos asked at once, as a page that asks for every
// tile together would. The figures are the host's threads at their most while the calls are
// in flight, its peak memory, and whether every call was answered.
//
//     previews_in_flight_bench [DATA_DIR] [--bridge PATH] [--calls N] [--max-px PX]
//
// The card is made once (deterministically) in DATA_DIR (build/bench-data by default).
// --bridge runs another build's host, to compare.
// Goals: a few dozen threads at most, whatever the number of calls; every call answered.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bridge_host.h"
#include "bench/camera_card.h"

namespace {

namespace fs = std::filesystem;
using tsn::bench::read_line;
using tsn::bench::send;
using Clock = std::chrono::steady_clock;

// Ids of the preview calls start here, above those of the scan's own calls.
constexpr std::uint64_t kFirstPreviewId = 100;

struct Figures {
  std::size_t photos = 0;
  std::size_t answered = 0;
  std::size_t failed = 0;
  long threads_before = 0;
  long peak_threads = 0;
  double seconds = 0;
  double peak_mb = 0;
  bool exited_cleanly = false;
};

// One field of /proc/PID/status as a number; 0 when the process is gone.
long status_field(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// Photos the scan found, by id, from the scan_files reply.
std::vector<std::uint64_t> photo_ids(const nlohmann::json& files) {
  std::vector<std::uint64_t> ids;
  for (const auto& file : files) {
    if (file.value("kind", "") == "photo") ids.push_back(file["id"].get<std::uint64_t>());
  }
  return ids;
}

// Runs the scan to its end and answers its photos; empty when the scan failed.
std::vector<std::uint64_t> scan_card(tsn::bench::Host& host, const fs::path& image) {
  const auto line = tsn::bench::scan_file_list(host, image.string());
  if (!line) return {};
  const auto reply = nlohmann::json::parse(*line, nullptr, false);
  if (!reply.contains("ok")) return {};
  return photo_ids(reply["ok"]);
}

Figures previews_in_flight(const std::string& bridge, const fs::path& image, std::size_t calls,
                           std::uint32_t max_px) {
  Figures f;
  tsn::bench::Host host = tsn::bench::start_host(bridge, std::nullopt);
  if (!host.started()) return f;
  const std::vector<std::uint64_t> photos = scan_card(host, image);
  f.photos = photos.size();
  if (!photos.empty()) {
    f.threads_before = status_field(host.pid, "Threads");
    std::atomic<bool> over{false};
    std::atomic<long> peak{f.threads_before};
    std::thread sampler([&] {
      while (!over.load()) {
        peak.store(std::max(peak.load(), status_field(host.pid, "Threads")));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto t0 = Clock::now();
    // Sent from a thread of its own, so that answers are read while calls still go out.
    std::thread sender([&] {
      for (std::size_t i = 0; i < calls; ++i) {
        send(host.in,
             {{"id", kFirstPreviewId + i},
              {"cmd", "preview"},
              {"args", {{"scanId", 1}, {"fileId", photos[i % photos.size()]}, {"maxPx", max_px}}}});
      }
    });
    std::string line;
    while (f.answered < calls && read_line(host.out, line)) {
      if (!line.starts_with(R"({"id":)")) continue;
      const auto reply = nlohmann::json::parse(line, nullptr, false);
      if (!reply.contains("id") || reply["id"].get<std::uint64_t>() < kFirstPreviewId) continue;
      ++f.answered;
      if (!reply.contains("ok")) ++f.failed;
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sender.join();
    over.store(true);
    sampler.join();
    f.peak_threads = peak.load();
  }
  const tsn::bench::HostEnd end = tsn::bench::end_host(host);
  f.peak_mb = end.peak_mb;
  f.exited_cleanly = end.exited_cleanly;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data_dir = "build/bench-data";
  std::string bridge = TSN_BRIDGE_PATH;
  std::size_t calls = 10'000;
  std::uint32_t max_px = 480;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bridge" && i + 1 < argc) {
      bridge = argv[++i];
    } else if (arg == "--calls" && i + 1 < argc) {
      calls = std::stoull(argv[++i]);
    } else if (arg == "--max-px" && i + 1 < argc) {
      max_px = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else {
      data_dir = arg;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto card = tsn::bench::camera_card(data_dir);
  if (!card) {
    std::fprintf(stderr, "previews_in_flight_bench: cannot make the camera card\n");
    return 1;
  }
  const Figures f = previews_in_flight(bridge, card->image, calls, max_px);
  std::printf("%zu previews of %zu photos at %u px, asked at once\n", calls, f.photos, max_px);
  std::printf("  answered %zu (%zu with an error) in %.1f s; host %s\n", f.answered, f.failed,
              f.seconds, f.exited_cleanly ? "ended cleanly" : "DIED");
  std::printf("  threads: %ld before the calls, %ld at most while in flight\n", f.threads_before,
              f.peak_threads);
  std::printf("  peak memory (VmHWM): %.0f MB\n", f.peak_mb);
  const bool ok = f.photos > 0 && f.answered == calls && f.exited_cleanly;
  return ok ? 0 : 1;
}
