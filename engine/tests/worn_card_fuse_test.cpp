// A worn card read through the kernel: the card's image is served by tools/eio_fuse.py, whose
// reads of chosen sectors fail with EIO as a failing card reader's do, and the scan reads it
// as it reads any image. An unreadable sector costs at most the file it lies in. Skipped where
// FUSE cannot run: no /dev/fuse, no way to mount, no Python binding.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan.h"
#include "engine/source.h"
#include "engine/tests/camera_files.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/deep_cards.h"
#include "engine/tests/scan_fixtures.h"
#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

extern char** environ;

namespace tsn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using carve_test::Recorder;
using testing::Fat32Card;

constexpr const char* kTools = TSN_SOURCE_DIR "/tools";
constexpr const char* kServer = TSN_SOURCE_DIR "/tools/eio_fuse.py";
constexpr const char* kServedName = "card.img";
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// The unit a card fails in here: the page of flash behind a few sectors.
constexpr std::uint64_t kBadLen = 4 * kKiB;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The first Python here that loads the server's FUSE binding: Debian installs it for the
// system's own Python, which another one earlier on the PATH does not see.
std::optional<std::string> python_with_fuse() {
  const std::string probe = fmt::format(
      "import sys; sys.path.insert(0, '{}'); import eio_fuse; eio_fuse.load_binding()", kTools);
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (testing::run_command({python, "-B", "-c", probe})) return python;
  }
  return std::nullopt;
}

// What starts the server on this machine, or why FUSE cannot run here.
struct FuseHere {
  std::string python;
  std::string missing;
};

FuseHere fuse_here() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return {"", "no usable /dev/fuse here"};
  // Root mounts by itself; any other user through fusermount.
  if (::geteuid() != 0 && !on_path("fusermount")) return {"", "no fusermount here"};
  const std::optional<std::string> python = python_with_fuse();
  if (!python) return {"", "no Python here imports the FUSE binding (python3-fusepy)"};
  return {*python, ""};
}

bool is_mounted(const fs::path& folder) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == folder.string()) return true;
  }
  return false;
}

// The server started on a folder of its own, serving the image as kServedName. Whatever the
// test did, the holder's end leaves nothing mounted and the server reaped.
class WornMount {
 public:
  WornMount(const std::string& python, const fs::path& image, const fs::path& work,
            const std::vector<Extent>& bad)
      : folder_(work / "mnt"), log_(work / "server.log") {
    fs::create_directories(folder_);
    std::vector<std::string> argv = {python,           "-B",     kServer,    image.string(),
                                     folder_.string(), "--name", kServedName};
    for (const Extent& b : bad) {
      argv.push_back("--bad");
      argv.push_back(fmt::format("{}:{}", b.offset, b.offset + b.len));
    }
    spawn(argv);
  }
  ~WornMount() { stop(); }
  WornMount(const WornMount&) = delete;
  WornMount& operator=(const WornMount&) = delete;

  fs::path served() const { return folder_ / kServedName; }

  // Waits until the served file shows at the image's size, or until the server has ended
  // without mounting; true in the first case.
  bool wait_until_up(std::uint64_t size) {
    bool up = false;
    testing::eventually(
        [&] {
          std::error_code ec;
          const std::uintmax_t shown = fs::file_size(served(), ec);
          up = !ec && shown == size;
          return up || ended();
        },
        20ms);
    return up;
  }

  // Whether the server has ended; reaps it when it has.
  bool ended() {
    if (pid_ < 0 || reaped_) return true;
    int status = 0;
    reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return reaped_;
  }

  // What the server wrote: why it did not mount.
  std::string output() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  // SIGTERM asks libfuse to unmount and return. A server killed before it could leaves its
  // folder mounted but dead, which only an unmount clears.
  void stop() {
    if (!ended()) {
      ::kill(pid_, SIGTERM);
      if (!testing::eventually([&] { return ended(); }, 20ms)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
      }
    }
    if (!is_mounted(folder_)) return;
    if (::umount2(folder_.c_str(), MNT_DETACH) != 0) {
      testing::run_command({"fusermount", "-u", "-z", folder_.string()});
    }
  }

  fs::path folder_;
  fs::path log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Starts the server over the image and waits for it; null when it ended without mounting,
// with its words in `why`.
std::unique_ptr<WornMount> mount_worn(const FuseHere& here, const fs::path& image,
                                      const fs::path& work, const std::vector<Extent>& bad,
                                      std::string& why) {
  auto mount = std::make_unique<WornMount>(here.python, image, work, bad);
  if (mount->wait_until_up(fs::file_size(image))) return mount;
  why = mount->ended() ? "FUSE did not mount here: " + mount->output()
                       : "the FUSE server neither mounted nor ended";
  return nullptr;
}

bool overlaps(const Extent& a, const Extent& b) {
  return a.offset < b.offset + b.len && b.offset < a.offset + a.len;
}

// The harness itself: a read that touches a bad range fails as a whole with the kernel's own
// EIO, and every other read, however close, gives the image's bytes. Reads that run into a
// bad range from before it failing show that each read reaches the server as asked: through
// the page cache they would come back short instead.
TEST(WornCardFuse, ServedFileFailsOnlyReadsThatTouchABadRange) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const Bytes image = carve_test::noise(kMiB, 91);
  const fs::path image_path = work.file("noise.img", image);
  const std::vector<Extent> bad = {{64 * kKiB, kBadLen}, {512 * kKiB + 512, kBadLen}};
  std::string why;
  const auto mount = mount_worn(here, image_path, work.path(), bad, why);
  if (!mount) GTEST_SKIP() << why;

  auto opened = open_file_source(mount->served().string());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  const FileSource& source = *opened.value();
  EXPECT_EQ(source.size(), image.size());
  struct Case {
    std::uint64_t offset, len;
    bool fails;
  };
  const std::uint64_t b0 = bad[0].offset;
  const std::uint64_t b1 = bad[1].offset;
  const Case cases[] = {
      {b0, kBadLen, true},
      {b0 + kBadLen - 1, 1, true},
      {b0 - kBadLen, 2 * kBadLen, true},
      {b1 - 100, 200, true},
      {0, kMiB, true},
      {b0 - 1, 1, false},
      {b0 + kBadLen, 1, false},
      {0, b0, false},
      {b0 + kBadLen, b1 - b0 - kBadLen, false},
      {b1 + kBadLen, kMiB - b1 - kBadLen, false},
      {kMiB - 100, 1000, false},
      {kMiB, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes at {}", c.len, c.offset));
    Bytes got(c.len);
    const auto read = source.read_at(c.offset, got);
    if (c.fails) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().os_error(), EIO) << read.error().text();
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().text();
    const std::uint64_t expected = std::min(c.len, image.size() - std::min(c.offset, kMiB));
    ASSERT_EQ(read.value(), expected);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected),
                           image.begin() + static_cast<std::ptrdiff_t>(c.offset)));
  }
}

struct Written {
  Extent at;
  bool film;
};

struct Card {
  fs::path image;
  std::uint64_t size;
  std::vector<Written> files;
};

constexpr int kPhotos = 20;

// A camera's card after a quick format: twenty photos of 1 to 1.6 MB and two films written one
// after another into 32 KiB clusters, a film after the eighth photo and one at the end, then
// the directory and the table cleared, so each file is found by its content alone.
Card write_card(const fs::path& image) {
  Card card{image, 40 * kMiB, {}};
  Fat32Card fat(card.size, 64);
  const auto put = [&](const Bytes& bytes, bool film) {
    const std::uint64_t clusters = (bytes.size() + fat.cluster_bytes() - 1) / fat.cluster_bytes();
    const std::uint32_t first = fat.skip(clusters);
    fat.put_data(first, bytes);
    card.files.push_back({{fat.cluster_offset(first), bytes.size()}, film});
  };
  for (int i = 0; i < kPhotos; ++i) {
    put(carve_test::photo(2000 + i, 1000000 + 37000 * (i * 7 % 17)), false);
    if (i == 7) put(carve_test::finished_mp4(420, 2100), true);
  }
  put(carve_test::finished_mp4(380, 2200), true);
  fat.put_dir(Fat32Card::kRoot, {});
  EXPECT_TRUE(fat.write(image.string()));
  return card;
}

// A bad page inside a photo that runs across a boundary of the deep pass's chunks, past that
// boundary: the chunk before the error holds the photo's start.
Extent in_photo_past_chunk_boundary(const Card& card) {
  for (const Written& w : card.files) {
    const std::uint64_t boundary = (w.at.offset / kDeepChunk + 1) * kDeepChunk;
    if (!w.film && boundary + 16 * kKiB + kBadLen <= w.at.offset + w.at.len) {
      return {boundary + 16 * kKiB, kBadLen};
    }
  }
  ADD_FAILURE() << "no photo runs across a chunk boundary";
  return {};
}

// A bad page 64 KiB past the end of a photo in the middle of the card, in the file after it.
Extent past_a_photos_end(const Card& card) {
  const Extent& photo = card.files.at(4).at;
  const std::uint64_t end = (photo.offset + photo.len + kBadLen - 1) / kBadLen * kBadLen;
  return {end + 64 * kKiB, kBadLen};
}

// The sectors that hold the last 4 KiB of the first film, which a photo follows.
Extent a_films_last_sectors(const Card& card) {
  for (const Written& w : card.files) {
    if (w.film) return {(w.at.offset + w.at.len - kBadLen) / 512 * 512, kBadLen};
  }
  ADD_FAILURE() << "the card holds no film";
  return {};
}

using Damage = Extent (*)(const Card&);

// Every file of the card clear of the bad ranges is listed once, whole, where it was written;
// a file a bad range touches may be listed or not.
void expect_files_clear_of(const Card& card, const std::vector<Extent>& bad,
                           const std::vector<FoundFile>& found) {
  for (const Written& w : card.files) {
    if (std::any_of(bad.begin(), bad.end(), [&](const Extent& b) { return overlaps(w.at, b); })) {
      continue;
    }
    const auto listed = std::count_if(found.begin(), found.end(), [&](const FoundFile& f) {
      return f.extents.size() == 1 && f.extents[0] == w.at && f.size == w.at.len;
    });
    EXPECT_EQ(listed, 1) << (w.film ? "film of " : "photo of ") << w.at.len << " bytes at "
                         << w.at.offset;
  }
}

TEST(WornCardFuse, ScanGoesPastBadSectorsAndFindsEveryFileClearOfThem) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const Card card = write_card(work.path() / "camera.img");
  ASSERT_LE(card.files.back().at.offset + card.files.back().at.len, card.size);
  struct Case {
    const char* name;
    std::vector<Damage> damage;
  };
  const Case cases[] = {
      {"no bad sector", {}},
      {"inside a photo past a chunk boundary", {in_photo_past_chunk_boundary}},
      {"64 KiB past a photo's end", {past_a_photos_end}},
      {"a film's last 4 KiB", {a_films_last_sectors}},
      {"all three", {in_photo_past_chunk_boundary, past_a_photos_end, a_films_last_sectors}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Extent> bad;
    for (const Damage d : c.damage) bad.push_back(d(card));
    const fs::path case_work = work.path() / fmt::format("case{}", &c - cases);
    fs::create_directories(case_work);
    std::string why;
    const auto mount = mount_worn(here, card.image, case_work, bad, why);
    if (!mount) GTEST_SKIP() << why;

    auto opened = open_file_source(mount->served().string());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Recorder rec;
    ScanFlag stop{false};
    ScanFlag pause{false};
    const Status status = scan_source(opened.value(), {}, stop, pause, rec.sink());
    EXPECT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(carve_test::grammar_error(rec.events), "");
    expect_files_clear_of(card, bad, rec.found());
  }
}

}  // namespace
}  // namespace tsn
