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
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bench/card_images.h"

namespace {

using tsn::Bytes;
using tsn::bench::DeepPass;
using tsn::bench::kMiB;
using tsn::bench::kSector;
namespace fs = std::filesystem;

constexpr std::uint64_t kImageSize = 64 * kMiB;
// A run that takes longer than this is not repeated: one figure is enough to show it.
constexpr double kRepeatBelow = 10.0;
constexpr int kRuns = 5;

Bytes noise_image() {
  return tsn::bench::noise_image(kImageSize);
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

// Best of a few runs, or the single run when that one is already slow.
DeepPass best_pass(const fs::path& image) {
  const tsn::SharedSource source = tsn::bench::open_image(image);
  DeepPass best = tsn::bench::timed_deep_pass(source);
  for (int run = 1; run < kRuns && best.seconds < kRepeatBelow; ++run) {
    const DeepPass p = tsn::bench::timed_deep_pass(source);
    if (p.seconds < best.seconds) best = p;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "build/bench-data";
  fs::create_directories(dir);
  const fs::path noise =
      tsn::bench::cached_image(dir, "deep_pass_noise_64m.img", kImageSize, noise_image);
  const fs::path hostile =
      tsn::bench::cached_image(dir, "deep_pass_chained_app1_64m.img", kImageSize, hostile_image);

  const double mb = static_cast<double>(kImageSize) / 1e6;
  const DeepPass n = best_pass(noise);
  const DeepPass h = best_pass(hostile);
  std::printf("deep pass over %.0f MB images, warm page cache, best of up to %d\n", mb, kRuns);
  std::printf("noise:          %8.1f MB/s, %llu files carved\n", mb / n.seconds,
              static_cast<unsigned long long>(n.found));
  std::printf("chained APP1:   %8.1f MB/s, %llu files carved\n", mb / h.seconds,
              static_cast<unsigned long long>(h.found));
  std::printf("ratio:          %8.3f (goal at least 0.10)\n", n.seconds / h.seconds);
  return 0;
}
