#include "imaging/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/decode.h"
#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;
using fx::Bytes;

// Until `budget` has this many requests blocked in acquire. Nothing is timed: the waiting
// threads are the ones the test started, so the count is reached.
void until_waiting(const DecodeBudget& budget, std::size_t n) {
  while (budget.waiting() < n) std::this_thread::yield();
}

TEST(DecodeBudget, ARequestOverTheWholeBudgetWaitsToRunAlone) {
  DecodeBudget budget(100);
  auto held = budget.acquire(30);
  std::atomic<std::uint64_t> got{0};
  std::thread big([&] { got = budget.acquire(500).bytes(); });
  until_waiting(budget, 1);
  EXPECT_EQ(got, 0u);
  held = {};
  big.join();
  EXPECT_EQ(got, 100u);  // cut to the whole budget
  EXPECT_EQ(budget.high_water(), 100u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// A large request is not passed over by a small one that came after it, even when the small
// one would fit: otherwise a steady stream of small decodes could hold a large one off for
// ever.
TEST(DecodeBudget, RequestsAreServedInTheOrderTheyCame) {
  DecodeBudget budget(100);
  auto held = budget.acquire(60);
  std::vector<int> order;
  std::mutex order_mutex;
  auto take = [&](std::uint64_t bytes, int name) {
    auto r = budget.acquire(bytes);
    std::lock_guard lock(order_mutex);
    order.push_back(name);
  };
  std::thread large([&] { take(80, 1); });
  until_waiting(budget, 1);
  // It would fit beside the held 60 but not beside the large one, so the order it is
  // written down in is the order the two were served.
  std::thread small([&] { take(30, 2); });
  until_waiting(budget, 2);
  held = {};
  large.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.in_use(), 0u);
}

struct DecodeCase {
  std::string name;
  ImageFormat format;
  Bytes bytes;
  DecodeOptions options;
};

DecodeOptions scaled_to(std::uint32_t side) {
  DecodeOptions o;
  o.scaled_jpeg_side = side;
  return o;
}

std::vector<DecodeCase> decode_cases() {
  const Image photo = fx::noisy_photo(96, 64);
  const Image rgba = fx::quadrants(96, 64, PixelLayout::Rgba);
  return {
      {"jpeg", ImageFormat::Jpeg, fx::make_jpeg(photo), {}},
      {"progressive jpeg", ImageFormat::Jpeg, fx::make_jpeg(photo, 90, true), {}},
      {"progressive jpeg at an eighth", ImageFormat::Jpeg, fx::make_jpeg(photo, 90, true),
       scaled_to(1)},
      {"cmyk jpeg", ImageFormat::Jpeg, fx::make_cmyk_jpeg(96, 64, {10, 200, 30, 0}, false), {}},
      {"png", ImageFormat::Png, fx::make_png(photo, true), {}},
      {"gif", ImageFormat::Gif, fx::make_gif(96, 64, {{0, 0, 96, 64, fx::kGifQuadrants}}), {}},
      {"lossy webp", ImageFormat::WebP, fx::make_webp(rgba, false), {}},
      {"lossless webp", ImageFormat::WebP, fx::make_webp(rgba, true), {}},
      {"animated webp",
       ImageFormat::WebP,
       fx::make_animated_webp(96, 64, {fx::kRed, fx::kGreen}),
       {}},
      {"tiff", ImageFormat::Tiff, fx::make_tiff(photo, 8), {}},
      {"rle bmp", ImageFormat::Bmp, fx::make_rle8_bmp(96, 64, {fx::kRed}, {96, 0, 0, 0, 0, 1}), {}},
      {"bmp",
       ImageFormat::Bmp,
       fx::make_bmp(rgba, {32, 56, false, 3, {0xff0000, 0xff00, 0xff, 0xff000000}}),
       {}},
  };
}

// Every decoder takes its share before its picture exists, large enough for the picture;
// the library's part comes back when the decode returns and the picture's own bytes when the
// picture is let go. The probe takes none.
TEST(DecodeBudget, EveryDecoderReservesItsPictureAndGivesItBack) {
  for (DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    DecodeBudget budget(std::uint64_t{1} << 30);
    ASSERT_TRUE(probe_image(c.bytes, c.format));
    EXPECT_EQ(budget.high_water(), 0u);
    c.options.budget = &budget;
    {
      auto held = decode_declared(c.bytes, c.format, c.options);
      ASSERT_TRUE(held) << held.error().text;
      const std::uint64_t picture = held.value().image.pixels.size();
      EXPECT_GE(budget.high_water(), picture);
      EXPECT_EQ(budget.in_use(), picture);
      EXPECT_EQ(held.value().share.bytes(), picture);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    auto img = decode_from_memory(c.bytes, c.format, c.options);
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

TEST(DecodeBudget, ADecodeLargerThanTheBudgetStillCompletes) {
  for (DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    auto alone = decode_from_memory(c.bytes, c.format, c.options);
    ASSERT_TRUE(alone);
    DecodeBudget budget(1024);
    c.options.budget = &budget;
    auto img = decode_from_memory(c.bytes, c.format, c.options);
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(img.value().pixels, alone.value().pixels);
    EXPECT_EQ(budget.high_water(), 1024u);
  }
}

// Decompression bombs that really decode, PNGs of 4 MiB of pixels in a few kilobytes, and
// progressive photos, on eight threads at once under a budget of three bombs: together they
// never hold more than it, and each gives what it gives alone.
TEST(DecodeBudget, ManyDecodesAtOnceStayWithinTheBudget) {
  struct Job {
    ImageFormat format;
    Bytes bytes;
    Image alone;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i) {
    const Bytes bomb = fx::make_flat_png(1024 + 16 * i, 1024, fx::kBlue);
    const Bytes photo = fx::make_jpeg(fx::noisy_photo(320, 240, PixelLayout::Rgb, i), 90, true);
    for (const auto& [format, bytes] :
         {std::pair{ImageFormat::Png, bomb}, std::pair{ImageFormat::Jpeg, photo}}) {
      auto alone = decode_from_memory(bytes, format);
      ASSERT_TRUE(alone);
      jobs.push_back({format, bytes, std::move(alone).value()});
    }
  }
  ASSERT_LT(jobs[0].bytes.size(), 64u << 10);
  DecodeBudget budget(3 * jobs[0].alone.pixels.size() + (2 << 20));
  DecodeOptions options;
  options.budget = &budget;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const Job& job = jobs[(t + round) % jobs.size()];
        auto img = decode_from_memory(job.bytes, job.format, options);
        if (!img || img.value().pixels != job.alone.pixels) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_LE(budget.high_water(), budget.total());
  EXPECT_GE(budget.high_water(), jobs[0].alone.pixels.size());
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace tsn
