// How the deep pass copes with cards of files nested in one another, whose every header leads
// each walk through the same large structure, against a card of noise of the same size.
//
//     deep_pass_nested_bench [DATA_DIR] [--stop-after SECONDS]
//
// Makes (once, deterministically) 256 MiB card images in DATA_DIR (build/bench-data by
// default): noise; 100 (and 1,000) films whose media boxes all reach one movie box of 64 MiB;
// 1,000 AVIs whose chunk walks all run through one movie list of 5.2 million tiny chunks; one
// TIFF of 64 directories naming 1,048,576 strips each; and 20 TIFFs at consecutive sectors
// whose first directory is the same one. Times scan_source with the quick pass off over each,
// from a warm page cache, each card in a child process of its own so that its peak memory is
// its own, and prints each time against the noise card's, with the files found and what
// recovering them all would write. A card still being searched after SECONDS (300 by default)
// is stopped and said to be.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/card_images.h"

namespace tsn::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCardSize = 256 * kMiB;
// The nested headers stand at consecutive sectors from here, as files written one after the
// other near the start of a card would.
constexpr std::uint64_t kHeadersAt = 1 * kMiB;
// A card searched faster than this is searched again, and its best time kept.
constexpr double kRepeatBelow = 10.0;
constexpr int kRuns = 3;
// The 1,000-film card is tried only when the 100-film card took less than this.
constexpr double kManyFilmsBelow = 60.0;

void put_le(Bytes& b, std::uint64_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be32(Bytes& b, std::uint64_t at, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
void put_text(Bytes& b, std::uint64_t at, const char* text) {
  std::memcpy(b.data() + at, text, std::strlen(text));
}

// ---- Films: ftyp and an mdat at each header, every mdat reaching one shared moov.

constexpr std::uint64_t kMovieAt = 64 * kMiB;
constexpr std::uint64_t kMovieSize = 64 * kMiB;
// What the moov spends on box headers and fields besides its two tables' entries.
constexpr std::uint64_t kMovieFixed = 5 * 8 + 28 + 16 + 20;
constexpr std::uint64_t kMovieSamples = (kMovieSize - kMovieFixed) / 8;

void put_box(Bytes& b, std::uint64_t at, std::uint64_t size, const char* type) {
  put_be32(b, at, size);
  put_text(b, at + 4, type);
}

// A moov whose one track's sample table (trak/mdia/minf/stbl) holds a chunk offset and a
// sample size for each of its millions of samples, one sample a chunk: the whole box is read
// and every entry walked. The offsets are 16 bytes apart and never on a sector, whichever
// header the film is read from, so no sample is a part of a film's own for the pass to skip.
void put_movie(Bytes& card, std::uint64_t at) {
  const std::uint64_t n = kMovieSamples;
  const char* nest[] = {"moov", "trak", "mdia", "minf", "stbl"};
  for (const char* type : nest) {
    put_box(card, at, kMovieSize - (at - kMovieAt), type);
    at += 8;
  }
  put_box(card, at, 28, "stsc");
  put_be32(card, at + 8, 0);
  put_be32(card, at + 12, 1);
  put_be32(card, at + 16, 1);  // from the first chunk on,
  put_be32(card, at + 20, 1);  // one sample a chunk,
  put_be32(card, at + 24, 1);  // of the first description
  at += 28;
  put_box(card, at, 16 + 4 * n, "stco");
  put_be32(card, at + 8, 0);
  put_be32(card, at + 12, n);
  for (std::uint64_t i = 0; i < n; ++i) put_be32(card, at + 16 + 4 * i, 40 + 16 * i);
  at += 16 + 4 * n;
  put_box(card, at, 20 + 4 * n, "stsz");
  put_be32(card, at + 8, 0);
  put_be32(card, at + 12, 0);  // sizes of their own, listed
  put_be32(card, at + 16, n);
  for (std::uint64_t i = 0; i < n; ++i) put_be32(card, at + 20 + 4 * i, 16);
}

// `headers` films at consecutive sectors: each a 24-byte ftyp, then an mdat whose size ends it
// where the shared moov begins, so that each film is whole and reaches past every header
// after its own.
Bytes nested_films(std::uint64_t headers) {
  Bytes card = noise_image(kCardSize);
  for (std::uint64_t k = 0; k < headers; ++k) {
    const std::uint64_t at = kHeadersAt + k * kSector;
    put_box(card, at, 24, "ftyp");
    put_text(card, at + 8, "isom");
    put_be32(card, at + 12, 0x200);
    put_text(card, at + 16, "isommp42");
    put_box(card, at + 24, kMovieAt - (at + 24), "mdat");
  }
  put_movie(card, kMovieAt);
  return card;
}

// ---- AVIs: a RIFF form at each header whose first chunk, a LIST 'hdrl', reaches one shared
// LIST 'movi' of tiny chunks.

constexpr std::uint64_t kAvis = 1000;
constexpr std::uint64_t kMovieListAt = kHeadersAt + 1 * kMiB;
constexpr std::uint64_t kMovieChunks = 5'200'000;

Bytes nested_avis() {
  Bytes card = noise_image(kCardSize);
  const std::uint64_t list_end = kMovieListAt + 12 + 8 * kMovieChunks;
  put_text(card, kMovieListAt, "LIST");
  put_le(card, kMovieListAt + 4, 4 + 8 * kMovieChunks, 4);
  put_text(card, kMovieListAt + 8, "movi");
  for (std::uint64_t i = 0; i < kMovieChunks; ++i) {
    const std::uint64_t at = kMovieListAt + 12 + 8 * i;
    put_text(card, at, "00dc");  // a video frame's chunk, empty
    put_le(card, at + 4, 0, 4);
  }
  for (std::uint64_t k = 0; k < kAvis; ++k) {
    const std::uint64_t at = kHeadersAt + k * kSector;
    put_text(card, at, "RIFF");
    put_le(card, at + 4, list_end - at - 8, 4);
    put_text(card, at + 8, "AVI LIST");
    put_le(card, at + 16, kMovieListAt - (at + 20), 4);
    put_text(card, at + 20, "hdrl");
  }
  return card;
}

// ---- TIFFs: little-endian headers at consecutive sectors, whose directories each name
// kStrips strips through two lists of LONGs.

constexpr std::uint64_t kStrips = 1'048'576;
constexpr std::uint64_t kChain = 64;
// Offsets from the first header's start.
constexpr std::uint64_t kDirectoriesAt = 64 << 10;
constexpr std::uint64_t kStripOffsetsAt = 1 * kMiB;
constexpr std::uint64_t kStripCountsAt = 6 * kMiB;
// Every strip is the same 16 bytes of the header's own sector: the file's parts begin before
// the next header, so each header after the first is still asked about.
constexpr std::uint64_t kStripAt = 16;
constexpr std::uint64_t kStripBytes = 16;

void put_entry(Bytes& b, std::uint64_t at, std::uint16_t tag, std::uint16_t type,
               std::uint64_t count, std::uint64_t value) {
  put_le(b, at, tag, 2);
  put_le(b, at + 2, type, 2);
  put_le(b, at + 4, count, 4);
  put_le(b, at + 8, value, 4);
}

// A directory of an 8-bit grey picture one strip a row; `next` is the next directory's offset.
void put_directory(Bytes& card, std::uint64_t at, std::uint64_t next) {
  constexpr std::uint16_t kShort = 3;
  constexpr std::uint16_t kLong = 4;
  const struct {
    std::uint16_t tag, type;
    std::uint64_t count, value;
  } entries[] = {
      {256, kShort, 1, kStripBytes},
      {257, kLong, 1, kStrips},
      {258, kShort, 1, 8},
      {259, kShort, 1, 1},
      {262, kShort, 1, 1},
      {273, kLong, kStrips, kStripOffsetsAt},
      {277, kShort, 1, 1},
      {278, kLong, 1, 1},
      {279, kLong, kStrips, kStripCountsAt},
  };
  put_le(card, at, std::size(entries), 2);
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    const auto& e = entries[i];
    put_entry(card, at + 2 + 12 * i, e.tag, e.type, e.count, e.value);
  }
  put_le(card, at + 2 + 12 * std::size(entries), next, 4);
}

// `headers` TIFFs at consecutive sectors, each pointing at the same first directory. Offsets
// count from each file's own start, so the next-directory offsets that chain the first file's
// 64 directories lead the k-th file k sectors further at every step: the directories stand one
// a sector, in a ladder long enough that every file's chain meets 64 of them. The strip lists
// hold one value throughout and run on past the first file's million entries, so every file
// reads a million strips wherever its view of them begins.
Bytes crafted_tiffs(std::uint64_t headers) {
  Bytes card = noise_image(kCardSize);
  for (std::uint64_t k = 0; k < headers; ++k) {
    const std::uint64_t at = kHeadersAt + k * kSector;
    put_text(card, at, "II*");
    card[at + 3] = 0;
    put_le(card, at + 4, kDirectoriesAt - k * kSector, 4);
  }
  const std::uint64_t rungs = (kChain - 1) * headers + 1;
  for (std::uint64_t i = 0; i < rungs; ++i) {
    const std::uint64_t next = i + 1 < rungs ? kDirectoriesAt + (i + 1) * kSector : 0;
    put_directory(card, kHeadersAt + kDirectoriesAt + i * kSector, next);
  }
  const std::uint64_t values = kStrips + (headers - 1) * (kSector / 4);
  for (std::uint64_t i = 0; i < values; ++i) {
    put_le(card, kHeadersAt + kStripOffsetsAt + 4 * i, kStripAt, 4);
    put_le(card, kHeadersAt + kStripCountsAt + 4 * i, kStripBytes, 4);
  }
  return card;
}

// ---- Measuring.

struct Card {
  std::string name;
  std::string file;
  std::function<Bytes()> make;
};

// What a child sends back of its card: plain bytes through a pipe.
struct Measured {
  DeepPass pass;
  char found_by_ext[200] = {};
  double peak_mb = 0;
};

// "100 mp4, 2 mp3": the found files counted by extension.
std::string by_ext(const std::map<std::string, std::uint64_t>& counts) {
  std::string out;
  for (const auto& [ext, n] : counts)
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, ext);
  return out.empty() ? "nothing" : out;
}

// Best of a few passes, or the single pass when that one is already slow or was stopped.
Measured best_passes(const fs::path& image, double stop_after) {
  const SharedSource source = open_image(image);
  Measured best;
  for (int run = 0; run < kRuns; ++run) {
    std::map<std::string, std::uint64_t> counts;
    const DeepPass p = timed_deep_pass(source, std::chrono::duration<double>(stop_after),
                                       [&](const FoundFile& f) { ++counts[f.ext]; });
    if (run == 0 || p.seconds < best.pass.seconds) {
      best.pass = p;
      std::snprintf(best.found_by_ext, sizeof best.found_by_ext, "%s", by_ext(counts).c_str());
    }
    if (p.stopped || p.seconds >= kRepeatBelow) break;
  }
  return best;
}

// The passes over one card in a child process, so that its peak memory is the card's alone;
// the parent holds no image while it waits.
Measured measure_in_child(const fs::path& image, double stop_after) {
  plain_read_seconds(*open_image(image));  // into the page cache
  std::fflush(stdout);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    ::close(fds[0]);
    const Measured m = best_passes(image, stop_after);
    const bool sent = ::write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Measured m;
  const bool got = ::read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !got || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the pass over %s failed\n", image.c_str());
    std::exit(1);
  }
  m.peak_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
  return m;
}

std::string time_text(const DeepPass& p) {
  return p.stopped ? fmt::format("stopped after {:.0f} s", p.seconds)
                   : fmt::format("{:.3f} s", p.seconds);
}

// A ratio of times, a lower bound when the slower pass was stopped.
std::string ratio_text(const DeepPass& slow, const DeepPass& fast) {
  return fmt::format("{}{:.1f}x", slow.stopped ? "> " : "", slow.seconds / fast.seconds);
}

void print_row(const std::string& name, const Measured& m, const DeepPass& noise) {
  std::printf("%-20s %22s %10s %7llu %12.1f %9.0f\n", name.c_str(), time_text(m.pass).c_str(),
              ratio_text(m.pass, noise).c_str(), static_cast<unsigned long long>(m.pass.found),
              static_cast<double>(m.pass.found_bytes) / 1e6, m.peak_mb);
  std::printf("%-20s found: %s\n", "", m.found_by_ext);
  std::fflush(stdout);
}

void print_goal(const std::string& goal, double value, double limit, bool lower_bound) {
  const bool met = !lower_bound && value <= limit;
  std::printf("%-48s %s%8.1fx  %s\n", goal.c_str(), lower_bound ? ">" : " ", value,
              met ? "met" : "missed");
}

int run(int argc, char** argv) {
  fs::path dir = "build/bench-data";
  double stop_after = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stop-after" && i + 1 < argc) {
      stop_after = std::atof(argv[++i]);
    } else {
      dir = arg;
    }
  }
  fs::create_directories(dir);
  const auto image = [&](const std::string& file, const std::function<Bytes()>& make) {
    return cached_image(dir, file, kCardSize, make);
  };
  const std::vector<Card> cards = {
      {"nested films x100", "nested_films_100_256m.img", [] { return nested_films(100); }},
      {"nested AVIs x1000", "nested_avis_1000_256m.img", nested_avis},
      {"one crafted TIFF", "crafted_tiff_1_256m.img", [] { return crafted_tiffs(1); }},
      {"nested TIFFs x20", "crafted_tiff_20_256m.img", [] { return crafted_tiffs(20); }},
  };
  const fs::path noise_path =
      image("deep_pass_noise_256m.img", [] { return noise_image(kCardSize); });
  std::vector<fs::path> paths;
  for (const Card& c : cards) paths.push_back(image(c.file, c.make));

  std::printf(
      "deep pass over %.0f MB cards, quick pass off, warm page cache, best of up to %d below "
      "%.0f s, each card in a child process, stopped after %.0f s\n",
      static_cast<double>(kCardSize) / 1e6, kRuns, kRepeatBelow, stop_after);
  std::printf("%-20s %22s %10s %7s %12s %9s\n", "card", "time", "vs noise", "files", "found MB",
              "peak MB");
  const Measured noise = measure_in_child(noise_path, stop_after);
  print_row("noise", noise, noise.pass);
  std::map<std::string, Measured> by_name;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    by_name[cards[i].name] = measure_in_child(paths[i], stop_after);
    print_row(cards[i].name, by_name[cards[i].name], noise.pass);
    if (i != 0) continue;
    const DeepPass& films = by_name[cards[i].name].pass;
    if (films.stopped || films.seconds >= kManyFilmsBelow) {
      std::printf("nested films x1000   skipped: the 100-film card took %s, not below %.0f s\n",
                  time_text(films).c_str(), kManyFilmsBelow);
      continue;
    }
    const fs::path many = image("nested_films_1000_256m.img", [] { return nested_films(1000); });
    print_row("nested films x1000", measure_in_child(many, stop_after), noise.pass);
  }
  std::printf("peak MB is each card's child process's own, best-of runs included\n\n");

  const DeepPass& n = noise.pass;
  const DeepPass& films = by_name["nested films x100"].pass;
  const DeepPass& avis = by_name["nested AVIs x1000"].pass;
  const DeepPass& tiff = by_name["one crafted TIFF"].pass;
  const DeepPass& tiffs = by_name["nested TIFFs x20"].pass;
  const double card = static_cast<double>(kCardSize);
  print_goal("nested films within 4x the noise card's time", films.seconds / n.seconds, 4,
             films.stopped);
  print_goal("nested AVIs within 4x the noise card's time", avis.seconds / n.seconds, 4,
             avis.stopped);
  print_goal("one crafted TIFF within 10x the noise card's time", tiff.seconds / n.seconds, 10,
             tiff.stopped);
  print_goal("20 nested TIFFs within 2x one crafted TIFF's time", tiffs.seconds / tiff.seconds, 2,
             tiffs.stopped);
  print_goal("nested films' found sizes within 3x the card",
             static_cast<double>(films.found_bytes) / card, 3, films.stopped);
  return 0;
}

}  // namespace
}  // namespace tsn::bench

int main(int argc, char** argv) {
  return tsn::bench::run(argc, argv);
}
