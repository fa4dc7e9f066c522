// Cards of hostile shape through the real dispatcher, as the page drives it: a chain of folders
// 10,000 deep with 5,000 files at its bottom, the same 40,000 deep, and a card of a million
// entries. Each is scanned to "done" by tsn-bridge-stdio and its file list asked for once; the
// figures are the time to that answer, the host's peak memory, and the bytes of scan-found
// events and of the scan_files reply.
//
//     deep_folders_bench [DATA_DIR] [--bridge PATH] [--memory-cap MB] [--only NAME]
//
// The cards are made once (deterministically) in DATA_DIR (build/bench-data by default).
// --bridge runs another build's host, to compare; --memory-cap stops a host that maps more
// than that, so an older build cannot take the machine's memory.
// Goals: 10,000 deep under 15 s and 400 MB; a million entries under 2 minutes and 1 GB;
// 40,000 deep at most about four times 10,000 deep.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bridge_host.h"
#include "engine/tests/deep_cards.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bump when a card's layout changes, so an old cached image is not reused.
constexpr int kLayoutVersion = 1;

struct Card {
  std::string name;
  std::function<bool(const std::string&)> write;
};

struct Figures {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
  std::size_t files = 0;
  std::size_t event_bytes = 0;
  std::size_t reply_bytes = 0;
};

Figures scan_through_host(const std::string& bridge, const fs::path& image,
                          std::optional<std::uint64_t> cap_mb) {
  Figures f;
  const auto t0 = Clock::now();
  tsn::bench::Host host = tsn::bench::start_host(bridge, cap_mb);
  if (!host.started()) return f;
  const auto reply_line =
      tsn::bench::scan_file_list(host, image.string(), [&](const std::string& line) {
        if (line.starts_with(R"({"event":"scan-found")")) f.event_bytes += line.size();
      });
  if (reply_line) {
    f.reply_bytes = reply_line->size();
    const auto reply = nlohmann::json::parse(*reply_line, nullptr, false);
    if (reply.contains("ok")) f.files = reply["ok"].size();
    f.ok = reply.contains("ok");
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const tsn::bench::HostEnd end = tsn::bench::end_host(host);
  f.peak_mb = end.peak_mb;
  f.ok = f.ok && end.exited_cleanly;
  return f;
}

bool ensure_card(const fs::path& path, const Card& card) {
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  fs::create_directories(path.parent_path(), ec);
  const std::string part = path.string() + ".part";
  if (!card.write(part)) return false;
  fs::rename(part, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data_dir = "build/bench-data";
  std::string bridge = TSN_BRIDGE_PATH;
  std::optional<std::uint64_t> cap_mb;
  std::optional<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bridge" && i + 1 < argc) {
      bridge = argv[++i];
    } else if (arg == "--memory-cap" && i + 1 < argc) {
      cap_mb = std::stoull(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      data_dir = arg;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<Card> cards = {
      {"deep-10000",
       [](const std::string& p) { return tsn::testing::write_deep_chain_card(p, 10'000, 5'000); }},
      {"deep-40000",
       [](const std::string& p) { return tsn::testing::write_deep_chain_card(p, 40'000, 5'000); }},
      {"million",
       [](const std::string& p) { return tsn::testing::write_many_entries_card(p, 1'000, 1'000); }},
  };
  const fs::path dir = data_dir / ("deep-folders-v" + std::to_string(kLayoutVersion));
  int status = 0;
  double deep_10000 = 0, deep_40000 = 0;
  for (const Card& card : cards) {
    if (only && *only != card.name) continue;
    const fs::path image = dir / (card.name + ".img");
    if (!ensure_card(image, card)) {
      std::fprintf(stderr, "deep_folders_bench: cannot make %s\n", image.c_str());
      return 1;
    }
    const Figures f = scan_through_host(bridge, image, cap_mb);
    std::printf(
        "%-11s %s  %7.2f s  peak %7.1f MB  %8zu files  events %7.1f MB  scan_files %7.1f MB\n",
        card.name.c_str(), f.ok ? "done  " : "FAILED", f.seconds, f.peak_mb, f.files,
        static_cast<double>(f.event_bytes) / 1e6, static_cast<double>(f.reply_bytes) / 1e6);
    if (!f.ok) status = 1;
    if (card.name == "deep-10000") deep_10000 = f.seconds;
    if (card.name == "deep-40000") deep_40000 = f.seconds;
  }
  if (deep_10000 > 0 && deep_40000 > 0) {
    std::printf("40,000 deep takes %.2fx the time of 10,000 deep\n", deep_40000 / deep_10000);
  }
  return status;
}
