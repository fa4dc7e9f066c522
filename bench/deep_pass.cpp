// How fast the deep pass goes over a card, against a plain sequential read of the same image.
//
//     deep_pass_bench [DATA_DIR]
//
// Makes (once, deterministically) a 1 GiB image of noise and zero regions with JPEG, PNG and
// MP4 files planted at sector boundaries, caches it in DATA_DIR (build/bench-data by
// default), then times a plain read in 8 MiB chunks and scan_source with the quick pass off,
// each from a warm page cache, best of seven runs.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/card_images.h"
#include "engine/found_file.h"
#include "engine/scan.h"
#include "engine/source.h"

namespace {

using tsn::Bytes;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kImageSize = 1024 * kMiB;
// Bump when the layout changes, so an old cached image is not reused.
constexpr int kLayoutVersion = 3;

class Noise {
 public:
  explicit Noise(std::uint64_t seed) : rng_(seed) {}
  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = rng_();
      std::memcpy(out + i, &v, std::min<std::size_t>(8, n - i));
    }
  }
  std::uint64_t next(std::uint64_t below) { return rng_() % below; }

 private:
  std::mt19937_64 rng_;
};

void put_be(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// By hand rather than vector::insert, which g++ 12 at -O3 wrongly warns about here.
void extend(Bytes& to, std::span<const std::uint8_t> bytes) {
  const std::size_t at = to.size();
  to.resize(at + bytes.size());
  std::memcpy(to.data() + at, bytes.data(), bytes.size());
}
void append(Bytes& to, std::initializer_list<std::uint8_t> bytes) {
  extend(to, std::span(bytes.begin(), bytes.size()));
}

// A JPEG of about `size` bytes: headers, then entropy-coded data whose FF bytes are stuffed
// as an encoder would, with restart markers, then the end-of-image marker.
Bytes make_jpeg(Noise& noise, std::size_t size) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  append(j, {0xFF, 0xDB, 0x00, 0x43, 0x00});
  j.resize(j.size() + 64, 0x10);
  append(j, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x0B, 0xB8, 0x0F, 0xA0, 0x03, 0x01, 0x22, 0x00, 0x02,
             0x11, 0x01, 0x03, 0x11, 0x01});
  append(j, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
  Bytes data(size);
  noise.fill(data.data(), data.size());
  int restart = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    j.push_back(data[i]);
    if (data[i] == 0xFF) j.push_back(0x00);
    if (i % 65536 == 65535) append(j, {0xFF, static_cast<std::uint8_t>(0xD0 + (restart++ & 7))});
  }
  append(j, {0xFF, 0xD9});
  return j;
}

Bytes png_chunk(const char* type, const Bytes& data) {
  Bytes c(8);
  put_be(c, 0, data.size(), 4);
  std::memcpy(c.data() + 4, type, 4);
  extend(c, data);
  c.resize(c.size() + 4, 0xCC);
  return c;
}

// A PNG of about `size` bytes in IDAT chunks of 64 KiB, as common writers split them.
Bytes make_png(Noise& noise, std::size_t size) {
  Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const Bytes ihdr = {0, 0, 4, 0, 0, 0, 3, 0, 8, 2, 0, 0, 0};
  const Bytes header = png_chunk("IHDR", ihdr);
  extend(p, header);
  for (std::size_t done = 0; done < size; done += 65536) {
    Bytes data(std::min<std::size_t>(65536, size - done));
    noise.fill(data.data(), data.size());
    const Bytes idat = png_chunk("IDAT", data);
    extend(p, idat);
  }
  const Bytes end = png_chunk("IEND", {});
  extend(p, end);
  return p;
}

Bytes make_box(const char* type, std::size_t payload, Noise& noise) {
  Bytes b(8 + payload);
  put_be(b, 0, b.size(), 4);
  std::memcpy(b.data() + 4, type, 4);
  noise.fill(b.data() + 8, payload);
  return b;
}

// An MP4 as a camera writes it: ftyp, a large mdat, then moov.
Bytes make_mp4(Noise& noise, std::size_t size) {
  Bytes m = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2',
             0, 0, 0, 0,    'i', 's', 'o', 'm', 'm', 'p', '4', '2'};
  const Bytes mdat = make_box("mdat", size, noise);
  const Bytes moov = make_box("moov", 20000, noise);
  extend(m, mdat);
  extend(m, moov);
  return m;
}

// Each 64 MiB region: noise, a zeroed stretch (a freshly formatted area), and files planted
// at sector boundaries with noise between them.
// Files planted in the image: 2 JPEGs and a PNG in each of its 16 regions, an MP4 in every
// other one.
constexpr std::uint64_t kPlanted = 16 * 3 + 8;

void write_image(const fs::path& path) {
  Noise noise(20240601);
  Bytes image(kImageSize);
  noise.fill(image.data(), image.size());
  std::uint64_t planted = 0;
  for (std::uint64_t region = 0; region < kImageSize; region += 64 * kMiB) {
    std::memset(image.data() + region + 40 * kMiB, 0, 16 * kMiB);
    std::uint64_t at = region + 512 * (1 + noise.next(64));
    auto plant = [&](const Bytes& file) {
      std::memcpy(image.data() + at, file.data(), file.size());
      at = (at + file.size() + 512 * (2 + noise.next(256))) / 512 * 512;
      planted += 1;
    };
    for (int i = 0; i < 2; ++i) plant(make_jpeg(noise, (2 + noise.next(3)) * kMiB));
    plant(make_png(noise, kMiB + noise.next(kMiB)));
    if ((region / (64 * kMiB)) % 2 == 0) plant(make_mp4(noise, 8 * kMiB));
    if (at > region + 40 * kMiB) std::fprintf(stderr, "layout overran its region\n");
  }
  image[510] = image[511] = 0;  // no partition table by chance
  tsn::bench::write_image(path, image);
  if (planted != kPlanted)
    std::fprintf(stderr, "planted %llu files\n", (unsigned long long)planted);
}

// Wall-clock and this thread's CPU time (kernel time of its reads included), so that a busy
// machine, which stretches the first, can be told apart from a slow pass.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu();

  static double thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

struct Took {
  double wall = 1e9;
  double cpu = 1e9;
};

Took took_since(const Clock& t0) {
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0.wall).count(),
          Clock::thread_cpu() - t0.cpu};
}

void keep_best(Took& best, const Took& t) {
  best.wall = std::min(best.wall, t.wall);
  best.cpu = std::min(best.cpu, t.cpu);
}

// The whole source read in the deep pass's chunks, into a buffer of its own, and nothing else.
Took plain_read(const tsn::Source& source) {
  const Clock t0;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(tsn::kDeepChunk);
  const std::span<std::uint8_t> chunk(buffer.get(), tsn::kDeepChunk);
  for (std::uint64_t pos = 0; pos < source.size(); pos += tsn::kDeepChunk) {
    const std::uint64_t n = std::min(tsn::kDeepChunk, source.size() - pos);
    if (!source.read_exact_at(pos, chunk.first(n))) std::exit(1);
  }
  return took_since(t0);
}

Took deep_pass(const tsn::SharedSource& source, std::uint64_t& found) {
  tsn::ScanPlan plan;
  plan.quick = false;
  tsn::ScanFlag stop{false};
  tsn::ScanFlag pause{false};
  found = 0;
  const Clock t0;
  auto st = tsn::scan_source(source, plan, stop, pause, [&](tsn::ScanEvent e) {
    if (std::holds_alternative<tsn::scan_event::Found>(e)) found += 1;
  });
  const Took s = took_since(t0);
  if (!st) {
    std::fprintf(stderr, "scan failed: %s\n", st.error().text().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "build/bench-data";
  fs::create_directories(dir);
  const fs::path image = dir / ("deep_pass_v" + std::to_string(kLayoutVersion) + ".img");
  if (!fs::exists(image) || fs::file_size(image) != kImageSize) {
    std::printf("making %s (once)\n", image.c_str());
    write_image(image);
  }
  auto opened = tsn::open_file_source(image.string());
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", image.c_str(), opened.error().text().c_str());
    return 1;
  }
  const std::shared_ptr<tsn::FileSource> source = opened.value();

  std::uint64_t found = 0;
  const double mb = static_cast<double>(source->size()) / 1e6;
  // From the page cache: what the pass itself costs against the cheapest read there is.
  plain_read(*source);
  Took read;
  Took scan;
  for (int run = 0; run < 7; ++run) {
    keep_best(read, plain_read(*source));
    keep_best(scan, deep_pass(source, found));
  }
  std::printf(
      "deep pass over %.0f MB, %llu files carved (%llu planted), warm page cache, best of 7\n", mb,
      static_cast<unsigned long long>(found), static_cast<unsigned long long>(kPlanted));
  std::printf("plain read:   %8.1f MB/s\n", mb / read.wall);
  std::printf("scan_source:  %8.1f MB/s\n", mb / scan.wall);
  std::printf("ratio:        %8.2f (goal 0.80)\n", read.wall / scan.wall);
  std::printf("by CPU time:  %8.1f and %.1f MB/s, ratio %.2f\n", mb / read.cpu, mb / scan.cpu,
              read.cpu / scan.cpu);
  return 0;
}
