// What the benchmarks of the deep pass share: a card of noise, card images made once and kept
// in the data folder, the image opened as a source, its plain read, and one timed deep pass
// with the quick pass off that a timer may stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "engine/found_file.h"
#include "engine/scan.h"
#include "engine/source.h"

namespace tsn::bench {

inline constexpr std::uint64_t kMiB = 1 << 20;
inline constexpr std::uint64_t kSector = 512;

// Random bytes from a fixed seed, so that every run measures the same card.
inline Bytes noise_image(std::uint64_t size, std::uint64_t seed = 20240917) {
  std::mt19937_64 rng(seed);
  Bytes image(size);
  for (std::size_t i = 0; i < image.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(image.data() + i, &v, std::min<std::size_t>(8, image.size() - i));
  }
  if (image.size() >= 512) image[510] = image[511] = 0;  // no partition table by chance
  return image;
}

// Written to a name of its own first, so that a run broken off leaves no half image to reuse.
inline void write_image(const std::filesystem::path& path, std::span<const std::uint8_t> image) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() ||
      std::fclose(f) != 0) {
    std::perror("writing a bench image");
    std::exit(1);
  }
  std::filesystem::rename(tmp, path);
}

// The image `name` in `dir`, made by `make` the first time only. A change of layout wants a
// new name, since only the size tells an old image from a current one.
inline std::filesystem::path cached_image(const std::filesystem::path& dir, const std::string& name,
                                          std::uint64_t size, const std::function<Bytes()>& make) {
  const std::filesystem::path path = dir / name;
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return path;
  std::printf("making %s (once)\n", path.c_str());
  std::fflush(stdout);
  write_image(path, make());
  return path;
}

inline std::shared_ptr<FileSource> open_image(const std::filesystem::path& image) {
  auto opened = open_file_source(image.string());
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", image.c_str(), opened.error().text().c_str());
    std::exit(1);
  }
  return opened.value();
}

// Reads the image whole in 8 MiB pieces: run once, it brings the image into the page cache
// for every scan after it; run again, its time is the cheapest read there is of the image.
inline double plain_read_seconds(const Source& image) {
  const auto started = std::chrono::steady_clock::now();
  Bytes chunk(8 << 20);
  for (std::uint64_t at = 0; at < image.size(); at += chunk.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), image.size() - at);
    if (!image.read_exact_at(at, std::span(chunk).first(n))) std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

struct DeepPass {
  double seconds = 0;
  std::uint64_t found = 0;
  // What recovering every found file would write.
  std::uint64_t found_bytes = 0;
  // The timer ran out first: the figures are of the part searched.
  bool stopped = false;
  // How far into the source the pass had searched, a chunk at a time.
  std::uint64_t searched = 0;
};

// Sets the scan's stop flag once `after` has passed, unless it is dismissed first.
class StopTimer {
 public:
  StopTimer(ScanFlag& stop, std::optional<std::chrono::duration<double>> after) {
    if (!after) return;
    thread_ = std::thread([this, &stop, after] {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, *after, [&] { return dismissed_; })) stop = true;
    });
  }
  ~StopTimer() {
    {
      std::lock_guard lock(mutex_);
      dismissed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  StopTimer(const StopTimer&) = delete;
  StopTimer& operator=(const StopTimer&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool dismissed_ = false;
  std::thread thread_;
};

// One deep pass over the source with the quick pass off; `on_found` sees each found file.
inline DeepPass timed_deep_pass(const SharedSource& source,
                                std::optional<std::chrono::duration<double>> stop_after = {},
                                const std::function<void(const FoundFile&)>& on_found = {}) {
  ScanPlan plan;
  plan.quick = false;
  ScanFlag stop{false};
  ScanFlag pause{false};
  DeepPass pass;
  const auto t0 = std::chrono::steady_clock::now();
  Status st;
  {
    const StopTimer timer(stop, stop_after);
    st = scan_source(source, plan, stop, pause, [&](ScanEvent e) {
      if (const auto* progress = std::get_if<scan_event::Progress>(&e)) {
        pass.searched = progress->done;
        return;
      }
      const auto* found = std::get_if<scan_event::Found>(&e);
      if (found == nullptr) return;
      pass.found += 1;
      pass.found_bytes += found->file.size;
      if (on_found) on_found(found->file);
    });
    pass.stopped = stop.load();
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st) {
    std::fprintf(stderr, "scan failed: %s\n", st.error().text().c_str());
    std::exit(1);
  }
  return pass;
}

}  // namespace tsn::bench
