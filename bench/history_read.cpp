// How the history reader grows with the text it is given. The program writes at most 200
// entries and reads no file over 1 MiB, but every entry of the text is still checked, so
// reading must stay linear: the time for ten times the entries stays near ten times.
//
//     history_read_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/scan/history.h"

namespace {

std::string history_of(std::size_t n) {
  std::vector<tsn::PastRecovery> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    entries[i] = {1'700'000'000 + i,
                  "Card " + std::to_string(i),
                  i,
                  i * 4096,
                  i % 7,
                  "/home/user/Recovered " + std::to_string(i)};
  }
  return tsn::write_past_recoveries(entries);
}

// Best of five, in milliseconds.
double read_ms(const std::string& text, std::size_t want) {
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t got = tsn::parse_past_recoveries(text).size();
    const auto t1 = std::chrono::steady_clock::now();
    if (got != std::min(want, tsn::MAX_PAST_RECOVERIES)) {
      std::fprintf(stderr, "read %zu of %zu entries\n", got, want);
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::size_t small = 6'000;
  const std::size_t large = 60'000;
  const std::string a = history_of(small);
  const std::string b = history_of(large);
  const double ta = read_ms(a, small);
  const double tb = read_ms(b, large);
  std::printf("history of %zu entries (%.1f MB): %8.2f ms\n", small, a.size() / 1e6, ta);
  std::printf("history of %zu entries (%.1f MB): %8.2f ms\n", large, b.size() / 1e6, tb);
  std::printf("growth for ten times the entries: %.1f (linear: 10)\n", tb / ta);
  return 0;
}
