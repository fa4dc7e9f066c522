// What the check of a camera RAW file and of a HEIC photo costs through the image tool, as the
// condition checker runs it: a size query, then a 64 px conversion, each a child process.
//
//     raw_check_bench [DATA_DIR] [REFERENCE_TOOL]
//
// Makes (once, with tools/fixtures/make_camera_raw.py) a 20 MP DNG with lossless-JPEG
// compressed sensor data and a 12 MP HEIC, cached in DATA_DIR/raw-check (build/bench-data by
// default). Then times, best of seven and median, with the children's CPU time beside: the
// size query; the 64 px conversion; both, as one check pays them in two runs; and a 1600 px
// preview. A conversion alone is what one run doing both would cost, as it reads the size on
// its way. REFERENCE_TOOL, another build of tsn-imgtool, is measured the same way in the same
// run. Beside them, the decoders' own floor in this process: unpacking the RAW file's sensor
// data, and decoding the HEIC's picture in its own colour format, which no check can skip.
// The goal for the 20 MP RAW check: under 0.15 s.
#include <sys/resource.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <libheif/heif.h>
#include <libraw/libraw.h>

#include "app/scan/internal/image_tool.h"
#include "base/file_io.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 7;

double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Timing {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  bool failed = false;
};

double best(std::vector<double> v) {
  return *std::min_element(v.begin(), v.end());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> size_args(const fs::path& file) {
  return {"-g", "pixelWidth", "-g", "pixelHeight", file.string()};
}

std::vector<std::string> convert_args(const fs::path& file, unsigned px, const fs::path& out) {
  return {"-s", "format", "jpeg", "-Z", std::to_string(px), file.string(), "--out", out.string()};
}

struct Tool {
  std::string name;
  tsn::ImageToolConfig config;
};

// Runs each list of arguments in turn with every tool, kRuns rounds, timing each as a whole;
// the tools take turns within a round, so a machine busy with other work weighs on them alike.
std::vector<Timing> measure(const std::vector<Tool>& tools,
                            const std::vector<std::vector<std::string>>& steps) {
  std::vector<Timing> timings(tools.size());
  for (int run = 0; run < kRuns; ++run) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const double cpu0 = children_cpu_ms();
      const auto t0 = Clock::now();
      for (const auto& args : steps) {
        if (tsn::run_image_tool(tools[i].config, args).end != tsn::ToolRun::End::Done) {
          timings[i].failed = true;
        }
      }
      timings[i].wall_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      timings[i].cpu_ms.push_back(children_cpu_ms() - cpu0);
    }
  }
  return timings;
}

void report(const char* what, const std::vector<Tool>& tools,
            const std::vector<std::vector<std::string>>& steps) {
  const auto timings = measure(tools, steps);
  std::printf(" %s:\n", what);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Timing& t = timings[i];
    if (t.failed) {
      std::printf("  %-12s FAILED\n", tools[i].name.c_str());
      continue;
    }
    std::printf("  %-12s %7.0f ms best %7.0f ms median %7.0f ms CPU best\n", tools[i].name.c_str(),
                best(t.wall_ms), median(t.wall_ms), best(t.cpu_ms));
  }
}

void measure_file(const std::vector<Tool>& tools, const fs::path& file, const fs::path& work) {
  const fs::path out = work / "out.jpg";
  report("size query", tools, {size_args(file)});
  report("64 px conversion (one run doing both)", tools, {convert_args(file, 64, out)});
  report("size query + 64 px conversion (two runs)", tools,
         {size_args(file), convert_args(file, 64, out)});
  report("1600 px conversion", tools, {convert_args(file, 1600, out)});
  std::error_code ec;
  fs::remove(out, ec);
}

// The least any check of the file costs: the decoder's own work, in this process, best of
// kRuns (-1 when the decoder refuses the file).
double decoder_floor_ms(const fs::path& file) {
  auto bytes = tsn::read_file_bytes(file, std::uint64_t{1} << 30);
  if (!bytes) return -1;
  const bool raw = file.extension() == ".dng";
  double best_ms = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = Clock::now();
    if (raw) {
      LibRaw decoder(0);
      if (decoder.open_buffer(bytes->data(), bytes->size()) != LIBRAW_SUCCESS ||
          decoder.unpack() != LIBRAW_SUCCESS) {
        return -1;
      }
    } else {
      heif_context* ctx = heif_context_alloc();
      heif_image_handle* handle = nullptr;
      heif_image* img = nullptr;
      const bool ok =
          heif_context_read_from_memory_without_copy(ctx, bytes->data(), bytes->size(), nullptr)
                  .code == heif_error_Ok &&
          heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
          heif_decode_image(handle, &img, heif_colorspace_undefined, heif_chroma_undefined, nullptr)
                  .code == heif_error_Ok;
      heif_image_release(img);
      heif_image_handle_release(handle);
      heif_context_free(ctx);
      if (!ok) return -1;
    }
    best_ms =
        std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best_ms;
}

bool make_samples(const fs::path& dir) {
  if (fs::exists(dir / "camera-20mp.dng") && fs::exists(dir / "camera-12mp.heic")) return true;
  std::printf("making the camera samples in %s (a few minutes, once)\n", dir.c_str());
  const tsn::ProgramLaunch launch{
      "/usr/bin/python3",
      {(fs::path(TSN_SOURCE_DIR) / "tools/fixtures/make_camera_raw.py").string(), dir.string()},
      {},
      {},
      std::chrono::minutes(30)};
  return tsn::run_process(launch).exited_with(0);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path data = argc > 1 ? argv[1] : "build/bench-data";
  const fs::path dir = data / "raw-check";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!make_samples(dir)) {
    std::fprintf(stderr, "raw_check_bench: cannot make the samples in %s\n", dir.c_str());
    return 1;
  }
  const fs::path work = dir / "work";
  fs::create_directories(work, ec);
  std::vector<Tool> tools{{"this build", {TSN_IMGTOOL_PATH, std::chrono::minutes(5)}}};
  if (argc > 2) tools.push_back({"reference", {argv[2], std::chrono::minutes(5)}});
  for (const char* file : {"camera-20mp.dng", "camera-12mp.heic"}) {
    std::printf("%s (%.1f MB), %d rounds:\n", file,
                static_cast<double>(fs::file_size(dir / file)) / 1e6, kRuns);
    std::printf(" the decoder's own work, in this process: %.0f ms best\n",
                decoder_floor_ms(dir / file));
    measure_file(tools, dir / file, work);
  }
  std::printf("goal: the 20 MP RAW check (size query + 64 px) under 150 ms\n");
  return 0;
}
