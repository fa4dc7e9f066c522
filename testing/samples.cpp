#include "testing/samples.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.h"
#include "testing/run.h"

namespace tsn::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kFatScript = fs::path(TSN_SOURCE_DIR) / "tools/fixtures/make_fat_image.py";
const fs::path kImageToolScript =
    fs::path(TSN_SOURCE_DIR) / "tools/fixtures/make_imgtool_samples.py";

// Where the things a script makes are kept, named after its text.
fs::path kept_folder(const fs::path& script, std::string_view what) {
  const std::string text = read_whole_file(script).value_or("");
  return fs::path(TSN_BINARY_DIR) / "fixtures" /
         fmt::format("{}-{:016x}", what, std::hash<std::string>{}(text));
}

// `made`, after running the script with `args` and a path of this process's own last, renamed
// into place whole: a test never reads a half-made file or folder, and two programs making the
// same one put the same bytes in place. Empty when it could not be made.
fs::path made_once(const fs::path& script, std::vector<std::string> args, const fs::path& made) {
  if (fs::exists(made)) return made;
  std::error_code ec;
  fs::create_directories(made.parent_path(), ec);
  const fs::path part = fmt::format("{}.{}.part", made.string(), ::getpid());
  fs::remove_all(part, ec);
  args.insert(args.begin(), {"python3", script.string()});
  args.push_back(part.string());
  if (!run_command(args)) {
    fs::remove_all(part, ec);
    return {};
  }
  fs::rename(part, made, ec);
  if (ec) {
    // Another program put the same in place first.
    fs::remove_all(part, ec);
    return fs::exists(made) ? made : fs::path();
  }
  return made;
}

}  // namespace

fs::path fat_image(const std::string& kind) {
  return made_once(kFatScript, {"--kind", kind},
                   kept_folder(kFatScript, "fat-images") / (kind + ".img"));
}

fs::path image_tool_samples() {
  return made_once(kImageToolScript, {}, kept_folder(kImageToolScript, "imgtool-samples"));
}

std::vector<std::string> make_every_fat_image() {
  constexpr std::size_t kAtOnce = 4;
  std::vector<std::string> kinds;
  const std::string listed = output_of({"python3", kFatScript.string(), "--list"}).value_or("");
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t end = std::min(listed.find('\n', at), listed.size());
    if (end > at) kinds.push_back(listed.substr(at, end - at));
    at = end + 1;
  }
  if (kinds.empty()) return {"(the list of kinds)"};
  std::vector<std::string> failed;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> makers;
  for (std::size_t i = 0; i < kAtOnce; ++i) {
    makers.emplace_back([&] {
      for (std::size_t k = next++; k < kinds.size(); k = next++) {
        if (!fat_image(kinds[k]).empty()) continue;
        std::lock_guard lock(mutex);
        failed.push_back(kinds[k]);
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  return failed;
}

}  // namespace tsn::testing
