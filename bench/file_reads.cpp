// What reading found files whole costs the checks: every file planted on a camera card read
// with read_found_file and checked with verify_found_file, from the page cache, against a plain
// read of the same files into one buffer.
//
//     file_reads_bench [DATA_DIR]
//
// Uses the 1 GiB camera card of whole_job_bench (made once and cached in DATA_DIR,
// build/bench-data by default). Times, best of three, with the page faults of the best run:
//  - a plain read: each planted file read with pread into one buffer, one thread (reference);
//  - read_found_file of each planted file, one thread;
//  - verify_found_file of each planted file on as many threads as the check pool has (the
//    image tool's part of a check left out).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "bench/camera_card.h"
#include "engine/found_file.h"
#include "engine/source.h"
#include "engine/verify.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 3;

struct Run {
  double seconds = 1e30;
  long faults = 0;
};

long process_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The best of kRuns runs of work.
Run best_of(const std::function<void()>& work) {
  Run best;
  for (int i = 0; i < kRuns; ++i) {
    const long faults = process_faults();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best.seconds) best = {s, process_faults() - faults};
  }
  return best;
}

// Each of threads takes the next file until none is left.
void on_threads(unsigned threads, std::size_t count, const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) each(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

void print(const char* what, const Run& run, double mb, std::size_t files) {
  std::printf("  %-34s %8.1f ms %8.0f MB/s %8.0f faults a file\n", what, run.seconds * 1e3,
              mb / run.seconds, static_cast<double>(run.faults) / static_cast<double>(files));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = argc > 1 ? argv[1] : "build/bench-data";
  const auto card = tsn::bench::camera_card(dir);
  if (!card) {
    std::fprintf(stderr, "cannot make the card image in %s\n", dir.c_str());
    return 1;
  }
  auto opened = tsn::open_file_source(card->image.string());
  if (!opened.ok()) {
    std::fprintf(stderr, "cannot open %s\n", card->image.c_str());
    return 1;
  }
  const tsn::FileSource& source = *opened.value();

  std::vector<tsn::FoundFile> files;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
  for (const tsn::bench::PlantedFile& p : card->planted) {
    tsn::FoundFile f;
    f.size = p.size;
    f.ext = p.ext;
    f.extents = {{p.offset, p.size}};
    files.push_back(f);
    bytes += p.size;
    largest = std::max(largest, p.size);
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned workers = cores > 2 ? cores - 1 : 1;
  std::printf("%zu files planted on a camera card, %.0f MB, from the page cache, best of %d:\n",
              files.size(), mb, kRuns);

  std::vector<std::uint8_t> plain(largest);
  const Run reference = best_of([&] {
    for (const tsn::FoundFile& f : files) {
      const auto want = static_cast<std::size_t>(f.size);
      if (::pread(source.descriptor(), plain.data(), want,
                  static_cast<off_t>(f.extents[0].offset)) != static_cast<ssize_t>(want)) {
        std::abort();
      }
    }
  });
  print("plain read (reference)", reference, mb, files.size());

  const Run whole = best_of([&] {
    for (const tsn::FoundFile& f : files) {
      auto read = tsn::read_found_file(source, f);
      if (!read.ok() || std::span<const std::uint8_t>(read.value()).size() != f.size) std::abort();
    }
  });
  print("read_found_file", whole, mb, files.size());

  std::vector<int> verdicts(files.size());
  char label[64];
  std::snprintf(label, sizeof label, "verify_found_file, %u threads", workers);
  const Run pool = best_of([&] {
    on_threads(workers, files.size(), [&](std::size_t i) {
      verdicts[i] = static_cast<int>(tsn::verify_found_file(source, files[i]));
    });
  });
  print(label, pool, mb, files.size());
  std::printf("  verdicts: %td intact, %td damaged, %td unchecked\n",
              std::count(verdicts.begin(), verdicts.end(), 0),
              std::count(verdicts.begin(), verdicts.end(), 1),
              std::count(verdicts.begin(), verdicts.end(), 2));
  return 0;
}
