// How the deep pass copes with cards of files nested in one another, against a card of noise of
// the same size: cards whose every header leads each walk through the same large structure,
// cards of many files each with a structure of its own, each inside the ones before it,
// cards of a cut recording's header at every sector, each declaring a size over all the others,
// and cards of headers at every sector or in bursts, each declaring a size of its own.
//
//     deep_pass_nested_bench [DATA_DIR] [--stop-after SECONDS] [--only KEY[,KEY...]]
//
// Makes (once, deterministically) the card images in DATA_DIR (build/bench-data by default) that
// bench/nested_cards.h describes, 256 MiB each but the 88 MiB cards of cut headers, the 128 MiB
// cards of headers declaring a size of their own and the 64 MiB cards of AVIs over one chain, and a
// card of noise of each of those sizes. Times scan_source with the quick pass off over each, from a
// warm page cache, each card in a child process of its own so that its peak memory is its own, and
// prints each time against that of the noise card of its size, with the files found and what
// recovering them all would write, then the goals. A card still being searched after SECONDS (300
// by default) is stopped and said to be. With --only, the noise cards of their sizes and the cards
// of those keys alone are made and measured, so that one card can be looked at by itself; the keys
// are those of nested_cards() below.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bench/card_images.h"
#include "bench/nested_cards.h"

namespace tsn::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCardSize = kNestedCardSize;
// A card searched faster than this is searched again, and its best time kept.
constexpr double kRepeatBelow = 10.0;
constexpr int kRuns = 3;
// The 1,000-film card is tried only when the 100-film card took less than this.
constexpr double kManyFilmsBelow = 60.0;

// What the goals hold a card to, by the kind of file nested in it.
enum class Kind { Film, Avi, Tiff, Wav };

struct Card {
  // What --only names it by.
  std::string key;
  std::string name;
  std::string file;
  std::function<Bytes()> make;
  Kind kind;
  std::uint64_t size = kCardSize;
};

// A found file that reaches this far past its start is one the bound on cut recordings counts.
constexpr std::uint64_t kLongFile = kBurstPeriod;

// What a child sends back of its card: plain bytes through a pipe.
struct Measured {
  DeepPass pass;
  char found_by_ext[200] = {};
  // The found files that reach kLongFile or more past their start.
  std::uint64_t long_found = 0;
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
    std::uint64_t long_found = 0;
    const DeepPass p =
        timed_deep_pass(source, std::chrono::duration<double>(stop_after), [&](const FoundFile& f) {
          ++counts[f.ext];
          long_found += f.size >= kLongFile;
        });
    if (run == 0 || p.seconds < best.pass.seconds) {
      best.pass = p;
      best.long_found = long_found;
      std::snprintf(best.found_by_ext, sizeof best.found_by_ext, "%s", by_ext(counts).c_str());
    }
    if (p.stopped || p.seconds >= kRepeatBelow) break;
  }
  return best;
}

// Why a child's passes gave no figures.
std::string failure(int status) {
  if (WIFSIGNALED(status)) {
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fmt::format("exited with {}", WEXITSTATUS(status));
  }
  return "sent no figures";
}

// The passes over one card in a child process, so that its peak memory is the card's alone;
// the parent holds no image while it waits. A pass that brings its process down is one card's
// finding, not the end of the others: it answers why.
std::variant<Measured, std::string> measure_in_child(const fs::path& image, double stop_after) {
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
  if (::wait4(pid, &status, 0, &usage) != pid) std::exit(1);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return failure(status);
  m.peak_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
  return m;
}

// A stopped pass says how much of the card, of `size` bytes, it had searched.
std::string time_text(const DeepPass& p, std::uint64_t size) {
  if (!p.stopped) return fmt::format("{:.3f} s", p.seconds);
  return fmt::format("stopped after {:.0f} s at {:.0f}%", p.seconds,
                     100.0 * static_cast<double>(p.searched) / static_cast<double>(size));
}

// A ratio of times, a lower bound when the slower pass was stopped.
std::string ratio_text(const DeepPass& slow, const DeepPass& fast) {
  return fmt::format("{}{:.1f}x", slow.stopped ? "> " : "", slow.seconds / fast.seconds);
}

constexpr int kNameWidth = 26;

void print_row(const std::string& name, std::uint64_t size, const Measured& m,
               const DeepPass& noise) {
  std::printf("%-*s %25s %10s %7llu %14.1f %9.0f\n", kNameWidth, name.c_str(),
              time_text(m.pass, size).c_str(), ratio_text(m.pass, noise).c_str(),
              static_cast<unsigned long long>(m.pass.found),
              static_cast<double>(m.pass.found_bytes) / 1e6, m.peak_mb);
  std::printf("%-*s found: %s\n", kNameWidth, "", m.found_by_ext);
  std::fflush(stdout);
}

// A figure held to a limit. A figure of a stopped pass is a lower bound: over the limit it
// has missed, under it nothing is known yet.
void print_goal(const std::string& goal, double value, double limit, bool lower_bound,
                const char* unit = "x") {
  const char* verdict = value > limit ? "missed" : lower_bound ? "not known" : "met";
  std::printf("%-60s %s%9.1f%-3s %s\n", goal.c_str(), lower_bound ? ">" : " ", value, unit,
              verdict);
}

std::vector<Card> nested_cards() {
  const auto films = [](std::uint64_t n) { return [n] { return nested_films(n); }; };
  const auto tiffs = [](std::uint64_t n) { return [n] { return crafted_tiffs(n); }; };
  const auto tiny = [](std::uint64_t n) { return [n] { return tiny_films(n); }; };
  const auto to_end = [](std::uint64_t n) { return [n] { return tiffs_to_end(n); }; };
  constexpr std::uint64_t kCutHeaders = 131072;
  return {
      {"films-100", "nested films x100", "nested_films_100_256m.img", films(100), Kind::Film},
      {"films-1000", "nested films x1000", "nested_films_1000_256m.img", films(1000), Kind::Film},
      {"avis-1000", "nested AVIs x1000", "nested_avis_1000_256m.img", nested_avis, Kind::Avi},
      {"tiff-1", "one crafted TIFF", "crafted_tiff_1_256m.img", tiffs(1), Kind::Tiff},
      {"tiffs-20", "nested TIFFs x20", "crafted_tiff_20_256m.img", tiffs(20), Kind::Tiff},
      {"tiny-films-32768", "tiny films x32768", "tiny_films_32768_256m.img", tiny(32768),
       Kind::Film},
      {"tiny-films-65536", "tiny films x65536", "tiny_films_65536_256m.img", tiny(65536),
       Kind::Film},
      {"shared-track-films-200", "shared-track films x200", "shared_track_films_200_256m.img",
       [] { return shared_track_films(200); }, Kind::Film},
      {"own-track-films-400", "own-track films x400", "own_track_films_400_256m.img",
       [] { return own_track_films(400); }, Kind::Film},
      {"tail-films-850", "tail films x850", "tail_films_850_256m.img",
       [] { return tail_films(850); }, Kind::Film},
      {"shared-list-tiffs-200", "shared-list TIFFs x200", "shared_list_tiffs_200_256m.img",
       [] { return shared_list_tiffs(200); }, Kind::Tiff},
      {"tiffs-to-end-30", "TIFFs to the end x30", "tiffs_to_end_30_256m.img", to_end(30),
       Kind::Tiff},
      {"tiffs-to-end-300", "TIFFs to the end x300", "tiffs_to_end_300_256m.img", to_end(300),
       Kind::Tiff},
      {"tiffs-to-end-2000", "TIFFs to the end x2000", "tiffs_to_end_2000_256m.img", to_end(2000),
       Kind::Tiff},
      {"own-list-avis-20000", "own-list AVIs x20000", "own_list_avis_20000_256m.img",
       [] { return own_list_avis(20000); }, Kind::Avi},
      {"packed-movie", "film of packed tracks", "packed_movie_film_256m.img", packed_movie_film,
       Kind::Film},
      {"endless-ftyps", "ftyps and free boxes only", "endless_ftyps_256m.img", endless_ftyps,
       Kind::Film},
      {"cut-wavs-131072", "cut WAVs x131072 (88 MiB)", "cut_wavs_131072_88m.img",
       [] { return cut_wavs(kCutHeaders); }, Kind::Wav, kCutHeaderCardSize},
      {"cut-films-131072", "cut films x131072 (88 MiB)", "cut_films_131072_88m.img",
       [] { return cut_films(kCutHeaders); }, Kind::Film, kCutHeaderCardSize},
      {"films-to-end-131072", "films of media boxes to the end x131072 (88 MiB)",
       "films_to_end_131072_88m.img", [] { return films_to_the_end(kCutHeaders); }, Kind::Film,
       kCutHeaderCardSize},
      {"cut-wavs-spaced", "cut WAVs 64 KiB apart (88 MiB)", "cut_wavs_spaced_88m.img",
       [] { return cut_wav_bursts(1); }, Kind::Wav, kCutHeaderCardSize},
      {"cut-wavs-bursts", "cut WAVs, 59 in a row every 64 KiB (88 MiB)",
       "cut_wav_bursts_59_88m.img", [] { return cut_wav_bursts(59); }, Kind::Wav,
       kCutHeaderCardSize},
      {"cut-wavs-alternating", "cut and whole WAVs by turns (88 MiB)",
       "cut_wavs_alternating_88m.img", cut_wavs_alternating, Kind::Wav, kCutHeaderCardSize},
      {"declaring-64k", "WAVs declaring 64 KiB (128 MiB)", "declaring_wavs_64k_128m.img",
       [] { return declaring_wavs(64 << 10); }, Kind::Wav, kDeclaringCardSize},
      {"declaring-96k", "WAVs declaring 96 KiB (128 MiB)", "declaring_wavs_96k_128m.img",
       [] { return declaring_wavs(96 << 10); }, Kind::Wav, kDeclaringCardSize},
      {"declaring-1m", "WAVs declaring 1 MiB (128 MiB)", "declaring_wavs_1m_128m.img",
       [] { return declaring_wavs(kMiB); }, Kind::Wav, kDeclaringCardSize},
      {"declaring-kinds", "WAV, AIFF, film by turns (128 MiB)", "declaring_kinds_64k_128m.img",
       [] { return declaring_kinds(64 << 10); }, Kind::Wav, kDeclaringCardSize},
      {"declaring-bursts-60", "64 KiB WAVs, 60 a burst (128 MiB)", "declaring_bursts_60_128m.img",
       [] { return declaring_wav_bursts(60); }, Kind::Wav, kDeclaringCardSize},
      {"declaring-bursts-4", "64 KiB WAVs, 4 a burst (128 MiB)", "declaring_bursts_4_128m.img",
       [] { return declaring_wav_bursts(4); }, Kind::Wav, kDeclaringCardSize},
      {"avis-over-one-chain-500", "AVIs over one chain x500 (64 MiB)",
       "avis_over_one_chain_500_64m.img", [] { return avis_over_one_chain(500); }, Kind::Avi,
       kChainCardSize},
      {"avis-over-one-chain-2000", "AVIs over one chain x2000 (64 MiB)",
       "avis_over_one_chain_2000_64m.img", [] { return avis_over_one_chain(2000); }, Kind::Avi,
       kChainCardSize},
  };
}

struct Options {
  fs::path dir = "build/bench-data";
  double stop_after = 300;
  // Empty: every card.
  std::set<std::string> only;
};

Options parse(int argc, char** argv, const std::vector<Card>& cards) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stop-after" && i + 1 < argc) {
      o.stop_after = std::atof(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      std::istringstream keys(argv[++i]);
      for (std::string key; std::getline(keys, key, ',');) o.only.insert(key);
    } else {
      o.dir = arg;
    }
  }
  for (const std::string& key : o.only) {
    if (std::any_of(cards.begin(), cards.end(), [&](const Card& c) { return c.key == key; })) {
      continue;
    }
    std::fprintf(stderr, "no card %s; the cards are:\n", key.c_str());
    for (const Card& c : cards) std::fprintf(stderr, "  %s\n", c.key.c_str());
    std::exit(2);
  }
  return o;
}

// The cards measured, by key, with the passes over the noise cards that their times are held
// against, by size.
struct Results {
  std::map<std::uint64_t, DeepPass> noise;
  std::map<std::string, Measured> by_key;
  std::map<std::string, const Card*> cards;
  // Why the passes over a card gave no figures, by key.
  std::map<std::string, std::string> failed;

  const Measured* of(const std::string& key) const {
    const auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : &it->second;
  }
};

// The time a card of crafted headers is held to is that of the noise card, but no less than
// this: a walk of each of its headers costs a few microseconds, which on a card of one at every
// sector outweighs a noise card's pass and is nothing beside a scan of the card.
constexpr double kCraftedFloorSeconds = 0.25;

void within_noise(const Results& r, const std::string& key, double limit, double floor = 0) {
  const Measured* m = r.of(key);
  if (m == nullptr) return;
  const Card& card = *r.cards.at(key);
  const std::string floored = floor > 0 ? fmt::format(" ({:.2f} s at least)", floor) : "";
  print_goal(fmt::format("{} within {:.0f}x the noise card's time{}", card.name, limit, floored),
             m->pass.seconds / std::max(r.noise.at(card.size).seconds, floor), limit,
             m->pass.stopped);
}

void found_within_card(const Results& r, const std::string& key, double limit) {
  const Measured* m = r.of(key);
  if (m == nullptr) return;
  const Card& card = *r.cards.at(key);
  print_goal(fmt::format("{}: found sizes within {:.0f}x the card", card.name, limit),
             static_cast<double>(m->pass.found_bytes) / static_cast<double>(card.size), limit,
             m->pass.stopped);
}

// A card of cut headers lists a few files however many headers it holds, in a few times the
// noise card's time and little memory.
void cut_header_goals(const Results& r, const std::string& key) {
  const Measured* m = r.of(key);
  if (m == nullptr) return;
  const std::string& name = r.cards.at(key)->name;
  within_noise(r, key, 4, kCraftedFloorSeconds);
  print_goal(fmt::format("{} peaks at most 256 MB", name), m->peak_mb, 256, m->pass.stopped, " MB");
  print_goal(fmt::format("{} lists at most 64 files", name), static_cast<double>(m->pass.found), 64,
             m->pass.stopped, "");
}

// A card of cut headers spaced out, or in bursts, lists no more than one file per 64 KiB past
// the 64 the pass may be inside at once, in a few times the noise card's time; with
// `long_only`, counting only the files that reach 64 KiB or more past their start.
void spaced_cut_header_goals(const Results& r, const std::string& key, bool long_only = false) {
  const Measured* m = r.of(key);
  if (m == nullptr) return;
  const Card& card = *r.cards.at(key);
  within_noise(r, key, 4, kCraftedFloorSeconds);
  const double most = static_cast<double>(card.size / kBurstPeriod + 64);
  print_goal(fmt::format("{} lists at most one {}file per 64 KiB and 64", card.name,
                         long_only ? "long " : ""),
             static_cast<double>(long_only ? m->long_found : m->pass.found), most, m->pass.stopped,
             "");
}

// A card of headers that each declare a size of their own lists no more long files than
// `per_period` per 64 KiB past the 64 the pass may be inside at once, in a few times the noise
// card's time and little memory.
void declaring_goals(const Results& r, const std::string& key, std::uint64_t per_period) {
  const Measured* m = r.of(key);
  if (m == nullptr) return;
  const Card& card = *r.cards.at(key);
  within_noise(r, key, 4, kCraftedFloorSeconds);
  print_goal(fmt::format("{} peaks at most 256 MB", card.name), m->peak_mb, 256, m->pass.stopped,
             " MB");
  const double most = static_cast<double>(per_period * (card.size / kBurstPeriod) + 64);
  print_goal(fmt::format("{} lists at most {} long file{} per 64 KiB and 64", card.name, per_period,
                         per_period == 1 ? "" : "s"),
             static_cast<double>(m->long_found), most, m->pass.stopped, "");
}

// A card of cut headers with a whole WAV between each two lists every whole WAV, and no more
// than one file that reaches 64 KiB past its start per 64 KiB past the 64 the pass may be
// inside.
void alternating_goals(const Results& r, const std::string& key) {
  const Measured* m = r.of(key);
  if (m == nullptr) return;
  const Card& card = *r.cards.at(key);
  spaced_cut_header_goals(r, key, true);
  const std::string whole = fmt::format("{} misses no whole WAV", card.name);
  if (m->pass.stopped) {
    std::printf("%-60s not known\n", whole.c_str());
    return;
  }
  const std::uint64_t found = m->pass.found - m->long_found;
  const std::uint64_t missed = found < kAlternatingWholeWavs ? kAlternatingWholeWavs - found : 0;
  print_goal(whole, static_cast<double>(missed), 0, false, "");
}

// The highest peak of the film and AVI cards measured.
void film_and_avi_peak(const Results& r, double limit_mb) {
  const Card* worst = nullptr;
  for (const auto& [key, card] : r.cards) {
    if (card->kind == Kind::Tiff || card->kind == Kind::Wav || r.of(key) == nullptr) continue;
    if (worst == nullptr || r.of(key)->peak_mb > r.of(worst->key)->peak_mb) worst = card;
  }
  if (worst == nullptr) return;
  const Measured& m = *r.of(worst->key);
  print_goal(fmt::format("film and AVI cards peak at most {:.0f} MB ({})", limit_mb, worst->name),
             m.peak_mb, limit_mb, m.pass.stopped, " MB");
}

void print_goals(const Results& r) {
  for (const auto& [key, why] : r.failed) {
    std::printf("%-60s failed: %s\n", fmt::format("the goals of {}", r.cards.at(key)->name).c_str(),
                why.c_str());
  }
  for (const char* key :
       {"films-100", "avis-1000", "tiny-films-32768", "tiny-films-65536", "shared-track-films-200",
        "own-track-films-400", "tail-films-850", "own-list-avis-20000", "packed-movie",
        "avis-over-one-chain-500", "avis-over-one-chain-2000"}) {
    within_noise(r, key, 4);
  }
  for (const char* key : {"tiff-1", "shared-list-tiffs-200", "tiffs-to-end-30", "tiffs-to-end-300",
                          "tiffs-to-end-2000"}) {
    within_noise(r, key, 10);
  }
  const Measured* tiff = r.of("tiff-1");
  const Measured* tiffs = r.of("tiffs-20");
  if (tiff != nullptr && tiffs != nullptr) {
    print_goal("20 nested TIFFs within 2x one crafted TIFF's time",
               tiffs->pass.seconds / tiff->pass.seconds, 2, tiffs->pass.stopped);
  }
  found_within_card(r, "films-100", 3);
  found_within_card(r, "tiffs-to-end-2000", 6);
  film_and_avi_peak(r, 256);
  for (const char* key : {"cut-wavs-131072", "cut-films-131072", "films-to-end-131072"}) {
    cut_header_goals(r, key);
  }
  for (const char* key : {"cut-wavs-spaced", "cut-wavs-bursts"}) spaced_cut_header_goals(r, key);
  alternating_goals(r, "cut-wavs-alternating");
  for (const char* key : {"declaring-64k", "declaring-96k", "declaring-1m", "declaring-kinds"}) {
    declaring_goals(r, key, 1);
  }
  for (const char* key : {"declaring-bursts-60", "declaring-bursts-4"}) {
    declaring_goals(r, key, 4);
  }
}

// The 1,000-film card is the 100-film card's shape with ten times the headers: not worth its
// time while the smaller one is slow.
std::optional<std::string> reason_to_skip(const Card& card, const Results& r) {
  const Measured* fewer = r.of("films-100");
  if (card.key != "films-1000" || fewer == nullptr) return std::nullopt;
  if (!fewer->pass.stopped && fewer->pass.seconds < kManyFilmsBelow) return std::nullopt;
  return fmt::format("the 100-film card took {}, not below {:.0f} s",
                     time_text(fewer->pass, kCardSize), kManyFilmsBelow);
}

fs::path card_image(const Options& o, const std::string& file, std::uint64_t size,
                    const std::function<Bytes()>& make) {
  return cached_image(o.dir, file, size, make);
}

fs::path noise_card(const Options& o, std::uint64_t size) {
  return card_image(o, fmt::format("deep_pass_noise_{}m.img", size / kMiB), size,
                    [size] { return noise_image(size); });
}

// The sizes the chosen cards come in, largest first.
std::vector<std::uint64_t> card_sizes(const std::vector<const Card*>& chosen) {
  std::set<std::uint64_t, std::greater<>> sizes;
  for (const Card* c : chosen) sizes.insert(c->size);
  return {sizes.begin(), sizes.end()};
}

// The noise card of each size the chosen cards come in, measured, each a row of its own that
// the cards of its size are held against; nullopt when a pass over one failed.
std::optional<std::map<std::uint64_t, DeepPass>> measure_noise(
    const Options& o, const std::vector<const Card*>& chosen) {
  std::map<std::uint64_t, DeepPass> noise;
  for (const std::uint64_t size : card_sizes(chosen)) {
    const auto measured = measure_in_child(noise_card(o, size), o.stop_after);
    if (const auto* why = std::get_if<std::string>(&measured)) {
      std::fprintf(stderr, "the pass over the noise card of %llu MiB failed: %s\n",
                   static_cast<unsigned long long>(size / kMiB), why->c_str());
      return std::nullopt;
    }
    const Measured& m = std::get<Measured>(measured);
    print_row(fmt::format("noise ({} MiB)", size / kMiB), size, m, m.pass);
    noise[size] = m.pass;
  }
  return noise;
}

int run(int argc, char** argv) {
  const std::vector<Card> cards = nested_cards();
  const Options o = parse(argc, argv, cards);
  fs::create_directories(o.dir);
  std::vector<const Card*> chosen;
  for (const Card& c : cards) {
    if (o.only.empty() || o.only.contains(c.key)) chosen.push_back(&c);
  }
  // Made before the table, all but a card that may be skipped, which waits for its turn.
  for (const std::uint64_t size : card_sizes(chosen)) noise_card(o, size);
  for (const Card* c : chosen) {
    if (c->key != "films-1000") card_image(o, c->file, c->size, c->make);
  }

  std::printf(
      "deep pass over cards of %llu MiB (the cut-header cards %llu MiB, the declaring cards %llu "
      "MiB, the chain cards %llu MiB), each timed against a noise card of its own size, quick pass "
      "off, warm page cache, best of up to %d below %.0f s, each card in a child process, stopped "
      "after %.0f s\n",
      static_cast<unsigned long long>(kCardSize / kMiB),
      static_cast<unsigned long long>(kCutHeaderCardSize / kMiB),
      static_cast<unsigned long long>(kDeclaringCardSize / kMiB),
      static_cast<unsigned long long>(kChainCardSize / kMiB), kRuns, kRepeatBelow, o.stop_after);
  std::printf("%-*s %25s %10s %7s %14s %9s\n", kNameWidth, "card", "time", "vs noise", "files",
              "found MB", "peak MB");
  auto noise = measure_noise(o, chosen);
  if (!noise) return 1;
  Results r{std::move(*noise), {}, {}, {}};
  for (const Card* c : chosen) {
    if (const auto reason = reason_to_skip(*c, r)) {
      std::printf("%-*s skipped: %s\n", kNameWidth, c->name.c_str(), reason->c_str());
      continue;
    }
    r.cards[c->key] = c;
    const auto measured = measure_in_child(card_image(o, c->file, c->size, c->make), o.stop_after);
    if (const auto* why = std::get_if<std::string>(&measured)) {
      std::printf("%-*s failed: %s\n", kNameWidth, c->name.c_str(), why->c_str());
      std::fflush(stdout);
      r.failed[c->key] = *why;
      continue;
    }
    r.by_key[c->key] = std::get<Measured>(measured);
    print_row(c->name, c->size, r.by_key[c->key], r.noise.at(c->size));
  }
  std::printf("peak MB is each card's child process's own, best-of runs included\n\n");
  print_goals(r);
  return 0;
}

}  // namespace
}  // namespace tsn::bench

int main(int argc, char** argv) {
  return tsn::bench::run(argc, argv);
}
