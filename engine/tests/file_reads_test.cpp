// Whole found files read on the check threads: what each read costs the thread in fresh
// memory, what a thread keeps once its reads are done, and that memory used again never shows
// one file's bytes in another.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "engine/read_buffer.h"
#include "engine/verify.h"

namespace tsn {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr long kPage = 4096;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer holds freed memory back for a while to catch late uses of it.
constexpr bool kFreedMemoryIsGivenBack = false;
#else
constexpr bool kFreedMemoryIsGivenBack = true;
#endif

// Minor page faults of the calling thread so far: each is a page of memory it touched for the
// first time.
long thread_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A card with files of the given sizes one after another, each of its own random bytes.
struct Card {
  Bytes bytes;
  std::vector<FoundFile> files;
};

Card card_of(const std::vector<std::uint64_t>& sizes) {
  Card card;
  std::uint64_t state = 0x243F6A8885A308D3ull;
  for (std::uint64_t size : sizes) {
    FoundFile f;
    f.size = size;
    f.ext = "bin";
    f.extents = {{card.bytes.size(), size}};
    card.files.push_back(f);
    card.bytes.resize(card.bytes.size() + size);
    for (std::uint64_t i = card.bytes.size() - size; i < card.bytes.size(); ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      card.bytes[i] = static_cast<std::uint8_t>(state >> 56);
    }
  }
  return card;
}

bool holds(const Card& card, const FoundFile& file, std::span<const std::uint8_t> got) {
  return got.size() == file.size &&
         std::memcmp(got.data(), card.bytes.data() + file.extents[0].offset, got.size()) == 0;
}

// What work answers, run on a thread of its own in a forked child, so that nothing an
// earlier test did counts, with the allocator giving every large block straight back to the
// system when it is freed: whether it keeps one otherwise depends on what the process did
// before, and the reads must keep their memory themselves. -2 when the child failed.
long in_child(const std::function<long()>& work) {
  int out[2];
  if (::pipe(out) != 0) return -2;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
    long answer = -2;
    std::thread([&] { answer = work(); }).join();
    const bool sent = ::write(out[1], &answer, sizeof answer) == sizeof answer;
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  long answer = -2;
  if (pid < 0 || ::read(out[0], &answer, sizeof answer) != sizeof answer) answer = -2;
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return answer;
}

// Whether every file of the card reads back as its own bytes.
bool reads_back(const Card& card, const Source& source) {
  for (const FoundFile& f : card.files) {
    auto bytes = read_found_file(source, f);
    if (!bytes.ok() || !holds(card, f, bytes.value())) return false;
  }
  return true;
}

TEST(ReadFoundFile, RepeatedReadsOfCameraSizedFilesTouchNoFreshMemory) {
  const Card card = card_of({5 * kMiB, 3 * kMiB, 9 * kMiB + 123, 2 * kMiB, 200 * 1024});
  constexpr int kRounds = 3;
  std::uint64_t pages = 0;
  for (const FoundFile& f : card.files) pages += kRounds * f.size / kPage;
  const long faults = in_child([&]() -> long {
    const VecSource source(card.bytes);
    if (!reads_back(card, source)) return -1;
    const long before = thread_faults();
    for (int round = 0; round < kRounds; ++round) {
      if (!reads_back(card, source)) return -1;
    }
    return thread_faults() - before;
  });
  ASSERT_GE(faults, 0) << "a read failed or brought the wrong bytes";
  // Fresh memory for every read would fault once for each page read.
  EXPECT_LT(faults, static_cast<long>(pages / 16)) << "of " << pages << " pages read";
}

TEST(ReadFoundFile, BuffersHeldAtOnceOnOneThreadKeepTheirOwnBytes) {
  const Card card = card_of({4 * kMiB, 6 * kMiB, 4 * kMiB, 100});
  const VecSource source(card.bytes);
  std::thread([&] {
    for (int round = 0; round < 2; ++round) {
      std::vector<ReadBuffer> held;
      for (const FoundFile& f : card.files) {
        auto bytes = read_found_file(source, f);
        ASSERT_TRUE(bytes.ok());
        held.push_back(std::move(bytes.value()));
      }
      for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(holds(card, card.files[i], held[i])) << "file " << i << ", round " << round;
      }
    }
  }).join();
}

TEST(ReadFoundFile, AThreadKeepsLittleOnceItsFilesAreDropped) {
  if (!kFreedMemoryIsGivenBack) GTEST_SKIP() << "freed memory stays resident here";
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
  };
  const Case cases[] = {
      {"one file larger than a thread keeps", {64 * kMiB}},
      {"several large files held at once", {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB}},
  };
  for (const Case& c : cases) {
    const Card card = card_of(c.sizes);
    // Measured before the thread ends, which frees whatever it keeps.
    const long grown = in_child([&]() -> long {
      const VecSource source(card.bytes);
      const std::uint64_t before = resident_bytes();
      {
        std::vector<ReadBuffer> held;
        for (const FoundFile& f : card.files) {
          auto bytes = read_found_file(source, f);
          if (!bytes.ok()) return -1;
          held.push_back(std::move(bytes.value()));
        }
      }
      return static_cast<long>(resident_bytes()) - static_cast<long>(before);
    });
    ASSERT_NE(grown, -2) << c.name;
    ASSERT_NE(grown, -1) << c.name;
    EXPECT_LT(grown, static_cast<long>(ReadBuffer::kKeptBytes + 4 * kMiB)) << c.name;
  }
}

}  // namespace
}  // namespace tsn
