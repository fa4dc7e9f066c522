// What checking a camera photo costs when its JPEG is decoded at an eighth of each side, as
// verification decodes it, against decoding it whole.
//
//     jpeg_verify_bench
//
// Makes (in memory, deterministically) a 12 MP and a 24 MP photo-like JPEG at quality 92 with
// chroma halved both ways, as cameras write them, then times a strict decode of each at full
// size and at an eighth, best of seven, one thread. Beside the times: the share of the decode
// budget each decode held, which is what several checks at once add up to.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "imaging/decode.h"
#include "imaging/decode_budget.h"
#include "imaging/jpeg_encode.h"

namespace {

// Smooth shading in every direction with sensor-like noise on top: enough detail that the
// entropy-coded data is as long as a real photo's, at 4 to 8 MB for these sizes.
tsn::Image photo(std::uint32_t width, std::uint32_t height) {
  auto made = tsn::Image::blank(width, height, tsn::PixelLayout::Rgb, tsn::SampleDepth::U8);
  if (!made) std::abort();
  tsn::Image img = std::move(made).value();
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = img.pixels.data() + std::size_t{y} * img.row_bytes();
    const double fy = static_cast<double>(y) / height;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      const double shade = 0.5 + 0.25 * std::sin(fx * 9.0 + fy * 4.0) * std::cos(fy * 7.0);
      for (int c = 0; c < 3; ++c) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const double noise = static_cast<double>(state >> 58) - 32.0;  // -32 .. 31
        const double v = 255.0 * shade * (0.6 + 0.2 * c * fx) + noise * 0.48;
        row[3 * std::size_t{x} + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return img;
}

struct Timed {
  double best_ms = 1e30;
  std::uint64_t budget_bytes = 0;
  std::uint32_t width = 0;
};

Timed decode(const std::vector<std::uint8_t>& jpeg, std::uint32_t scaled_side) {
  Timed t;
  for (int run = 0; run < 7; ++run) {
    tsn::DecodeBudget budget(tsn::kDefaultDecodeBudget);
    tsn::DecodeOptions options;
    options.strict = true;
    options.scaled_jpeg_side = scaled_side;
    options.budget = &budget;
    const auto t0 = std::chrono::steady_clock::now();
    auto img = tsn::decode_from_memory(jpeg, tsn::ImageFormat::Jpeg, options);
    const auto t1 = std::chrono::steady_clock::now();
    if (!img) {
      std::fprintf(stderr, "decode failed: %s\n", img.error().text.c_str());
      std::exit(1);
    }
    t.best_ms = std::min(t.best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
    t.budget_bytes = budget.high_water();
    t.width = img.value().width;
  }
  return t;
}

}  // namespace

int main() {
  struct Size {
    const char* name;
    std::uint32_t width, height;
  };
  std::printf("strict JPEG decode, one thread, best of 7: whole (the reference) and at 1/8\n");
  for (const Size& s : {Size{"12 MP", 4000, 3000}, Size{"24 MP", 6000, 4000}}) {
    tsn::JpegEncodeOptions encode;
    encode.quality = 92;
    auto jpeg = tsn::encode_jpeg(photo(s.width, s.height), encode);
    if (!jpeg) return 1;
    const Timed whole = decode(jpeg.value(), 0);
    const Timed eighth = decode(jpeg.value(), 1);
    std::printf("%s, %.1f MB: whole %7.1f ms (%u px wide, %5.1f MB of budget)\n", s.name,
                jpeg.value().size() / 1e6, whole.best_ms, whole.width, whole.budget_bytes / 1e6);
    std::printf("%*s  at 1/8 %7.1f ms (%u px wide, %5.1f MB of budget), %.2fx faster\n",
                static_cast<int>(std::char_traits<char>::length(s.name)) + 9, "", eighth.best_ms,
                eighth.width, eighth.budget_bytes / 1e6, whole.best_ms / eighth.best_ms);
  }
  return 0;
}
