// How the deep pass copes with a card made to slow it down, against noise of the same size.
//
//     deep_pass_hostile_bench [DATA_DIR]
//
// Makes (once, deterministically) two 64 MiB images in DATA_DIR (build/bench-data by default):
// noise, and a hostile image whose every sector begins FF D8 FF E1 FF FE, so that each sector
// sniffs as a JPEG whose APP1 segments chain from sector to sector to the end of the card.
// Times scan_source with the quick pass off over each, from a warm page cache, and prints
// both speeds and their ratio; the pass is meant to keep the hostile image above a tenth of
// the speed of noise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <variant>

#include "engine/found_file.h"
#include "engine/scan.h"
#include "engine/source.h"

namespace {

using tsn::Bytes;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kImageSize = 64 * kMiB;
constexpr std::uint64_t kSector = 512;
// A run that takes longer than this is not repeated: one figure is enough to show it.
constexpr double kRepeatBelow = 10.0;
constexpr int kRuns = 5;

Bytes noise_image() {
  std::mt19937_64 rng(20240917);
  Bytes image(kImageSize);
  for (std::size_t i = 0; i < image.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(image.data() + i, &v, 8);
  }
  image[510] = image[511] = 0;  // no partition table by chance
  return image;
}

// Noise with every sector's first six bytes replaced: a start-of-image marker and the header
// of an APP1 segment 65,534 bytes long, which ends on the same six bytes 128 sectors on.
Bytes hostile_image() {
  Bytes image = noise_image();
  static constexpr std::uint8_t kHead[] = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFE};
  for (std::uint64_t s = 0; s < kImageSize; s += kSector) {
    std::memcpy(image.data() + s, kHead, sizeof kHead);
  }
  return image;
}

fs::path cached(const fs::path& dir, const std::string& name, Bytes (*make)()) {
  const fs::path path = dir / name;
  if (fs::exists(path) && fs::file_size(path) == kImageSize) return path;
  std::printf("making %s (once)\n", path.c_str());
  const Bytes image = make();
  const fs::path tmp = path.string() + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() ||
      std::fclose(f) != 0) {
    std::perror("writing a bench image");
    std::exit(1);
  }
  fs::rename(tmp, path);
  return path;
}

struct Pass {
  double seconds = 0;
  std::uint64_t found = 0;
};

Pass deep_pass(const tsn::SharedSource& source) {
  tsn::ScanPlan plan;
  plan.quick = false;
  tsn::ScanFlag stop{false};
  tsn::ScanFlag pause{false};
  Pass pass;
  const auto t0 = std::chrono::steady_clock::now();
  auto st = tsn::scan_source(source, plan, stop, pause, [&](tsn::ScanEvent e) {
    if (std::holds_alternative<tsn::scan_event::Found>(e)) pass.found += 1;
  });
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st) {
    std::fprintf(stderr, "scan failed: %s\n", st.error().text().c_str());
    std::exit(1);
  }
  return pass;
}

// Best of a few runs, or the single run when that one is already slow.
Pass best_pass(const fs::path& image) {
  auto opened = tsn::open_file_source(image.string());
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", image.c_str(), opened.error().text().c_str());
    std::exit(1);
  }
  const tsn::SharedSource source = opened.value();
  Pass best = deep_pass(source);
  for (int run = 1; run < kRuns && best.seconds < kRepeatBelow; ++run) {
    const Pass p = deep_pass(source);
    if (p.seconds < best.seconds) best = p;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "build/bench-data";
  fs::create_directories(dir);
  const fs::path noise = cached(dir, "deep_pass_noise_64m.img", noise_image);
  const fs::path hostile = cached(dir, "deep_pass_chained_app1_64m.img", hostile_image);

  const double mb = static_cast<double>(kImageSize) / 1e6;
  const Pass n = best_pass(noise);
  const Pass h = best_pass(hostile);
  std::printf("deep pass over %.0f MB images, warm page cache, best of up to %d\n", mb, kRuns);
  std::printf("noise:          %8.1f MB/s, %llu files carved\n", mb / n.seconds,
              static_cast<unsigned long long>(n.found));
  std::printf("chained APP1:   %8.1f MB/s, %llu files carved\n", mb / h.seconds,
              static_cast<unsigned long long>(h.found));
  std::printf("ratio:          %8.3f (goal at least 0.10)\n", n.seconds / h.seconds);
  return 0;
}
