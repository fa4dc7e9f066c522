// The deep pass on cards made to slow it down: candidates whose walks run into each other
// cost no more than their own bytes, their results stay those of a lone walk, and stop ends
// the pass within a read or two whatever the walk in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/internal/pass_memory.h"
#include "engine/scan.h"
#include "engine/source.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/scan_fixtures.h"

namespace tsn::carve_test {
namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMiB = 1 << 20;

// Every sector begins with a start-of-image marker and an APP1 segment 65,534 bytes long,
// which ends on the same bytes 128 sectors on: each candidate's segments chain to the end.
Bytes chained_app1(std::uint64_t size) {
  Bytes image(size, 0);
  const Bytes head = hex("FF D8 FF E1 FF FE");
  for (std::uint64_t s = 0; s < size; s += kSector)
    std::copy(head.begin(), head.end(), image.begin() + s);
  return image;
}

// Random stretches of what JPEG walks meet: segment chains of every length (some long enough
// for the segment limit), scans with stuffing and restart markers, fill bytes, stand-alone
// markers, ends of image, noise and zeros, with start-of-image markers at many sectors.
Bytes jpeg_like(std::mt19937_64& rng, std::size_t size) {
  Bytes b;
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  while (b.size() < size) {
    switch (pick(10)) {
      case 0: {  // a chain of short segments, up to past the segment limit
        const std::uint64_t n = pick(2) == 0 ? pick(16) : 4000 + pick(200);
        for (std::uint64_t i = 0; i < n; ++i) append(b, hex("FF E0 00 02"));
        break;
      }
      case 1: {  // one segment of any length, its body zeros or noise
        const std::uint16_t len =
            static_cast<std::uint16_t>(pick(4) == 0 ? pick(70000) : pick(600));
        b.push_back(0xFF);
        b.push_back(static_cast<std::uint8_t>(0xC0 + pick(0x3F)));
        append(b, be16(len));
        append(b, pick(2) == 0 ? Bytes(len > 2 ? len - 2 : 0, 0)
                               : noise(len > 2 ? len - 2 : 0, rng()));
        break;
      }
      case 2: {  // a scan header and entropy-coded data, stuffed or not
        append(b, hex("FF DA 00 08 01 01 00 00 3F 00"));
        Bytes data = noise(pick(3000), rng());
        for (auto& byte : data) {
          if (byte == 0xFF && pick(3) != 0) byte = 0x00;
        }
        append(b, data);
        break;
      }
      case 3:
        append(b, hex("FF D9"));
        break;
      case 4:
        append(b, pick(2) == 0 ? hex("FF FF FF") : hex("FF 01 FF D3"));
        break;
      case 5:
        append(b, Bytes(pick(2000), 0));
        break;
      case 6:
        append(b, noise(pick(700), rng()));
        break;
      default: {  // a candidate at the next sector
        b.resize((b.size() + kSector - 1) / kSector * kSector, 0);
        append(b, pick(2) == 0 ? hex("FF D8 FF E1") : hex("FF D8 FF DA 00 02"));
        break;
      }
    }
  }
  b.resize(size);
  return b;
}

// One source's candidates in rising order, as the deep pass meets them, each carved with the
// pass's memory and on its own; both must agree on every one.
void expect_same_walks(const Bytes& bytes, std::uint64_t cap, const std::string& what) {
  const VecSource source(bytes);
  // A walk's result does not depend on where its window stands, only on the memory.
  WindowReader alone(source);
  WindowReader shared(source);
  PassMemory memory;
  PassMemory carve_memory;
  for (std::uint64_t p = 0; p + 4 <= bytes.size(); p += kSector) {
    if (bytes[p] != 0xFF || bytes[p + 1] != 0xD8) continue;
    auto lone = jpeg_end(alone, p, cap);
    auto with = jpeg_end(shared, p, cap, &memory);
    ASSERT_TRUE(lone.ok() && with.ok());
    ASSERT_EQ(lone.value(), with.value()) << what << ", candidate at " << p;

    auto carved_alone = carve_candidate(alone, p, {SniffClass::Jpeg});
    auto carved_with = carve_candidate(shared, p, {SniffClass::Jpeg}, &carve_memory);
    ASSERT_TRUE(carved_alone.ok() && carved_with.ok());
    ASSERT_EQ(carved_alone.value(), carved_with.value()) << what << ", candidate at " << p;
  }
}

TEST(DeepPassLinear, WalksWithThePassMemoryMatchLoneWalks) {
  std::mt19937_64 rng(2109);
  // Caps well below the source make each candidate's bound its own, as the segment limit
  // makes each one's count.
  for (int round = 0; round < 30; ++round) {
    const Bytes bytes = jpeg_like(rng, 192 * 1024);
    expect_same_walks(bytes, kPhotoCap, "round " + std::to_string(round));
    expect_same_walks(bytes, 40 * 1024, "round " + std::to_string(round) + " capped");
  }
  const Bytes hostile = chained_app1(3 * kMiB);
  expect_same_walks(hostile, kPhotoCap, "chained APP1");
  expect_same_walks(hostile, kMiB + 100, "chained APP1 capped");
}

// Counts what the pass asks of the source; past a budget every read fails, so a pass that
// would take minutes fails at once instead.
class CountingSource final : public Source {
 public:
  CountingSource(Bytes bytes, std::uint64_t budget) : inner_(std::move(bytes)), budget_(budget) {}
  std::uint64_t size() const override { return inner_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    reads += 1;
    if (offset == stop_at && stop != nullptr) stop->store(true);
    if (stop != nullptr && stop->load()) reads_after_stop += 1;
    bytes_read += buf.size();
    if (bytes_read > budget_ || reads_after_stop > kReadsAfterStop) {
      return IoError::other("over budget");
    }
    return inner_.read_at(offset, buf);
  }

  static constexpr std::uint64_t kReadsAfterStop = 100;

  mutable std::uint64_t reads = 0;
  mutable std::uint64_t reads_after_stop = 0;
  mutable std::uint64_t bytes_read = 0;
  ScanFlag* stop = nullptr;
  std::uint64_t stop_at = ~std::uint64_t{0};

 private:
  VecSource inner_;
  std::uint64_t budget_;
};

ScanPlan deep_only() {
  ScanPlan plan;
  plan.quick = false;
  return plan;
}

TEST(DeepPassLinear, ChainedSegmentsCostTheirOwnBytesOnce) {
  // Two chunks and a half, so that walks also run past the chunk they start in.
  const std::uint64_t size = 20 * kMiB;
  auto source = std::make_shared<CountingSource>(chained_app1(size), 3 * size);
  ScanFlag stop{false};
  ScanFlag pause{false};
  Recorder rec;
  const Status st = scan_source(source, deep_only(), stop, pause, rec.sink());
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(rec.found().empty());
  EXPECT_EQ(grammar_error(rec.events), "");
  EXPECT_LE(source->bytes_read, 3 * size);
  // Each of the 128 chains through the card is read once, a segment header at a time.
  EXPECT_LE(source->reads, size / kSector + 64);
}

TEST(DeepPassLinear, StopEndsTheWalkInProgress) {
  const std::uint64_t size = 20 * kMiB;
  auto source = std::make_shared<CountingSource>(chained_app1(size), ~std::uint64_t{0});
  ScanFlag stop{false};
  ScanFlag pause{false};
  source->stop = &stop;
  // Read by the first candidate's walk, far past the chunk it started in.
  source->stop_at = 12 * kMiB + 2 + 65536 * 10;
  Recorder rec;
  const Status st = scan_source(source, deep_only(), stop, pause, rec.sink());
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_LE(source->reads_after_stop, 2u);
  // The walk was the first candidate's: the pass went no further than its start.
  EXPECT_TRUE(rec.progress().empty());
  EXPECT_EQ(rec.shape().back(), "F1");
  EXPECT_EQ(grammar_error(rec.events), "");
}

}  // namespace
}  // namespace tsn::carve_test
