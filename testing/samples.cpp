#include "testing/samples.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/file_io.h"
#include "testing/run.h"

namespace tsn::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kScript = fs::path(TSN_SOURCE_DIR) / "tools/fixtures/make_fat_image.py";

fs::path images_folder() {
  const std::string text = read_whole_file(kScript).value_or("");
  return fs::path(TSN_BINARY_DIR) / "fixtures" /
         fmt::format("fat-images-{:016x}", std::hash<std::string>{}(text));
}

}  // namespace

fs::path fat_image(const std::string& kind) {
  const fs::path folder = images_folder();
  const fs::path image = folder / (kind + ".img");
  if (fs::exists(image)) return image;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Made under a name of this process's own and renamed into place whole, so a test never
  // reads a half-made image; two programs making the same one put the same bytes in place.
  const fs::path part = folder / fmt::format("{}.img.{}.part", kind, ::getpid());
  if (!run_command({"python3", kScript.string(), "--kind", kind, part.string()})) {
    fs::remove(part, ec);
    return {};
  }
  fs::rename(part, image, ec);
  if (ec) return {};
  return image;
}

std::vector<std::string> make_every_fat_image() {
  constexpr std::size_t kAtOnce = 4;
  std::vector<std::string> kinds;
  const std::string listed = output_of({"python3", kScript.string(), "--list"}).value_or("");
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
