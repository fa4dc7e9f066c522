// One whole scan of a disk image through the scan service, timed, for comparing builds and
// machines; not part of the application.
//
//     tsn-bench scan IMAGE [--no-deep] [--recover DIR]
//
// Runs start_scan with the runner, the condition checker and a recording emitter exactly as
// the application does, optionally recovers every found file into DIR through recover_files,
// and prints one JSON object:
//   {"seconds":{"quick","deep","checks","recover","total"},"deep_mb_per_s",
//    "found":{kind:count},"conditions":{condition:count},"recovered","failed","peak_rss_mb"}
// "deep" ends with the last event of the deep pass, so it is exact to the 150 ms event
// interval; "checks" is how long the condition checks ran on after the passes.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/scan/app_handle.h"
#include "app/scan/recovery.h"
#include "app/scan/scan_commands.h"
#include "bench/scan_timing.h"
#include "enhance/enhancer.h"

namespace {

using nlohmann::ordered_json;
using tsn::bench::Clock;
using tsn::bench::seconds;
namespace fs = std::filesystem;

double rounded(double v) {
  return static_cast<double>(static_cast<long long>(v * 1000.0 + 0.5)) / 1000.0;
}

int usage() {
  std::fputs("usage: tsn-bench scan IMAGE [--no-deep] [--recover DIR]\n", stderr);
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "scan") return usage();
  const std::string image = argv[2];
  bool deep = true;
  std::optional<std::string> recover_dir;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-deep") {
      deep = false;
    } else if (arg == "--recover" && i + 1 < argc) {
      recover_dir = argv[++i];
    } else {
      return usage();
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) {
    std::fprintf(stderr, "tsn-bench: %s is not a disk image file\n", image.c_str());
    return 1;
  }

  // Sessions, previews and the history go to a folder of the run's own.
  const tsn::bench::ScratchFolder root;
  if (root.path().empty()) {
    std::fputs("tsn-bench: cannot make a temporary folder\n", stderr);
    return 1;
  }
  auto events = std::make_shared<tsn::bench::TimingEmitter>();
  tsn::AppHandle app = tsn::bench::bench_app(events, root.path(), TSN_IMGTOOL_PATH);
  app.deep_pass = deep;

  tsn::AppState state;
  auto enhancer = std::make_shared<tsn::Enhancer>();
  const auto started = Clock::now();
  const std::uint32_t id =
      tsn::start_scan(state, app, {tsn::ScanTarget::Type::Image, "", "", image});
  events->wait_for_end();
  if (!events->error_.empty()) {
    std::fprintf(stderr, "tsn-bench: the scan failed: %s\n", events->error_.c_str());
    return 1;
  }
  auto scan = tsn::find_scan(state, id).value();
  const auto files = scan->files_snapshot();

  std::uint64_t recovered = 0, failed = 0;
  double recover_seconds = 0;
  if (recover_dir) {
    std::vector<std::uint64_t> ids;
    ids.reserve(files.size());
    for (const auto& f : files) ids.push_back(f.id);
    const auto from = Clock::now();
    auto result = tsn::recover_files(state, app, enhancer, id, ids, *recover_dir,
                                     tsn::default_recovery_hooks());
    recover_seconds = seconds(Clock::now() - from);
    if (!result) {
      std::fprintf(stderr, "tsn-bench: the recovery failed: %s\n", result.error().c_str());
      return 1;
    }
    recovered = result.value().recovered;
    failed = result.value().failed;
  }
  const auto finished = Clock::now();

  // Every kind and condition is listed, also at 0, so runs compare key by key. Conditions
  // are taken after the recovery, which checks what the checker left undecided.
  std::map<std::string, std::uint64_t> kinds, conditions;
  for (auto kind : {tsn::FileKind::Photo, tsn::FileKind::Video, tsn::FileKind::Audio,
                    tsn::FileKind::Document, tsn::FileKind::Archive, tsn::FileKind::Other}) {
    kinds[std::string(tsn::file_kind_name(kind))] = 0;
  }
  for (auto c : {tsn::Condition::Intact, tsn::Condition::Damaged, tsn::Condition::Unchecked}) {
    conditions[std::string(tsn::condition_name(c))] = 0;
  }
  for (const auto& f : files) ++kinds[std::string(tsn::file_kind_name(f.kind))];
  for (const auto& f : scan->files_snapshot()) {
    ++conditions[std::string(tsn::condition_name(f.condition))];
  }

  const auto passes_end = std::max(events->last_pass_event_, started);
  const auto quick_end = events->deep_started_.value_or(passes_end);
  const double quick_s = seconds(quick_end - started);
  const double deep_s = events->deep_started_ ? seconds(passes_end - quick_end) : 0.0;
  const double checks_s = seconds(*events->ended_ - passes_end);
  const double size_mb = static_cast<double>(fs::file_size(image, ec)) / 1e6;

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  ordered_json out = ordered_json::object();
  out["seconds"] = {{"quick", rounded(quick_s)},
                    {"deep", rounded(deep_s)},
                    {"checks", rounded(checks_s)},
                    {"recover", rounded(recover_seconds)},
                    {"total", rounded(seconds(finished - started))}};
  out["deep_mb_per_s"] = deep && deep_s > 0 ? rounded(size_mb / deep_s) : 0.0;
  out["found"] = ordered_json::object();
  for (const auto& [kind, n] : kinds) out["found"][kind] = n;
  out["conditions"] = ordered_json::object();
  for (const auto& [condition, n] : conditions) out["conditions"][condition] = n;
  out["recovered"] = recovered;
  out["failed"] = failed;
  out["peak_rss_mb"] = rounded(static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tsn-bench: %s\n", e.what());
    return 1;
  }
}
