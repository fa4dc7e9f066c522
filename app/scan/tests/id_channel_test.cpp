// The channel of found-file ids shared by several takers: whatever they take or give back,
// every id comes out once, with its place among the ids sent, and the end reaches them all.
#include "app/scan/id_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace tsn {
namespace {

TEST(IdChannel, EveryIdComesOutOnceWithItsPlaceWhateverTheTakersGiveBack) {
  constexpr std::uint64_t kIds = 20'000;
  constexpr unsigned kTakers = 4;
  IdChannel ids;
  std::mutex mutex;
  std::vector<IdChannel::Numbered> out;
  std::vector<std::thread> takers;
  for (unsigned t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      IdChannel::Taker taker(ids);
      std::vector<IdChannel::Numbered> batch;
      std::uint64_t round = 0;
      while (taker.next(batch)) {
        // Now and then half a batch goes back, as when a check turns out slow.
        if (batch.size() > 1 && ++round % (t + 2) == 0) taker.give_back(batch, batch.size() / 2);
        std::lock_guard lock(mutex);
        out.insert(out.end(), batch.begin(), batch.end());
      }
    });
  }
  // Ids 10, 11, 12 … so that an id and its place differ.
  for (std::uint64_t i = 0; i < kIds; ++i) {
    ids.send(i + 10);
    if (i % 1000 == 0) std::this_thread::yield();
  }
  ids.close();
  for (std::thread& t : takers) t.join();

  ASSERT_EQ(out.size(), kIds);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  for (std::uint64_t i = 0; i < kIds; ++i) {
    ASSERT_EQ(out[i].order, i);
    ASSERT_EQ(out[i].id, i + 10);
  }
}

}  // namespace
}  // namespace tsn
