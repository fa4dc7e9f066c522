// A worn card read through the kernel: the card's image is served by tools/eio_fuse.py, whose
// reads of chosen sectors fail with EIO as a failing card reader's do, and the scan reads it
// as it reads any image. An unreadable sector costs at most the file it lies in, or the entries
// of a folder it lies in; each patch of them, a long run or a bad tail included, is asked for a
// few times a scan and never twice with the same request, as the requests the server refuses
// and logs show. A card pulled out of its reader ends the scan with an error, having listed only
// what it read. Skipped where FUSE cannot run: no /dev/fuse, no way to mount, no Python binding.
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
#include <set>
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
#include "engine/tests/worn_card.h"
#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

extern char** environ;

namespace tsn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// How the served card fails: the ranges whose reads it refuses, and whether the first refusal
// pulls the card out of its reader, so that nothing reads after it.
struct Failing {
  std::vector<Extent> bad;
  bool pulled = false;
};

// The server started on a folder of its own, serving the image as kServedName, counting the
// read requests it refuses and logging each. Whatever the test did, the holder's end leaves
// nothing mounted and the server reaped.
class WornMount {
 public:
  WornMount(const std::string& python, const fs::path& image, const fs::path& work,
            const Failing& failing)
      : folder_(work / "mnt"),
        log_(work / "server.log"),
        count_(work / "refused"),
        refusals_(work / "refusals") {
    fs::create_directories(folder_);
    std::vector<std::string> argv = {python,           "-B",     kServer,           image.string(),
                                     folder_.string(), "--name", kServedName,       "--count",
                                     count_.string(),  "--log",  refusals_.string()};
    if (failing.pulled) argv.push_back("--pulled");
    for (const Extent& b : failing.bad) {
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

  // The read requests refused so far. The server counts a refusal before it answers it, so
  // once a read has returned, every request it cost is counted.
  std::optional<std::uint64_t> refused() const {
    std::ifstream in(count_);
    std::uint64_t n = 0;
    if (!(in >> n)) return std::nullopt;
    return n;
  }

  // Each read request refused so far, as the offset and size it asked for, in the order they
  // came. Logged, as counted, before the refusal is answered.
  std::vector<Extent> refusals() const {
    std::ifstream in(refusals_);
    std::vector<Extent> out;
    std::string line;
    // A line without its newline is still being written.
    while (std::getline(in, line) && !in.eof()) {
      std::istringstream fields(line);
      Extent e;
      if (fields >> e.offset >> e.len) out.push_back(e);
    }
    return out;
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
  fs::path count_;
  fs::path refusals_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Starts the server over the image and waits for it; null when it ended without mounting,
// with its words in `why`.
std::unique_ptr<WornMount> mount_worn(const FuseHere& here, const fs::path& image,
                                      const fs::path& work, const Failing& failing,
                                      std::string& why) {
  auto mount = std::make_unique<WornMount>(here.python, image, work, failing);
  if (mount->wait_until_up(fs::file_size(image))) return mount;
  why = mount->ended() ? "FUSE did not mount here: " + mount->output()
                       : "the FUSE server neither mounted nor ended";
  return nullptr;
}

bool overlaps(const Extent& a, const Extent& b) {
  return a.offset < b.offset + b.len && b.offset < a.offset + a.len;
}

// What a read of the served file answers: the image's bytes, the kernel's own EIO, or nothing
// at all, as from past a file's end.
enum class Answer { Bytes, Fails, Nothing };

struct ServedRead {
  std::uint64_t offset, len;
  Answer answer;
};

void expect_answer(const Source& source, const Bytes& image, const ServedRead& r) {
  Bytes got(r.len);
  const auto read = source.read_at(r.offset, got);
  if (r.answer == Answer::Fails) {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().os_error(), EIO) << read.error().text();
    return;
  }
  ASSERT_TRUE(read.ok()) << read.error().text();
  if (r.answer == Answer::Nothing) {
    EXPECT_EQ(read.value(), 0u);
    return;
  }
  const std::uint64_t expected = std::min(r.len, image.size() - std::min(r.offset, image.size()));
  ASSERT_EQ(read.value(), expected);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected),
                         image.begin() + static_cast<std::ptrdiff_t>(r.offset)));
}

// The requests the server logged as refused while one read was answered: each lies inside the
// read and touches a bad range, and a read of a few pages is asked in one request, logged as
// the read's own offset and size.
void expect_logged(const std::vector<Extent>& logged, const ServedRead& r,
                   const std::vector<Extent>& bad) {
  if (r.answer != Answer::Fails) {
    EXPECT_TRUE(logged.empty()) << logged.size() << " requests logged for a read that did not fail";
    return;
  }
  ASSERT_FALSE(logged.empty());
  for (const Extent& e : logged) {
    EXPECT_TRUE(e.offset >= r.offset && e.offset + e.len <= r.offset + r.len)
        << e.len << " bytes at " << e.offset << " logged";
    EXPECT_TRUE(
        std::any_of(bad.begin(), bad.end(), [&](const Extent& b) { return overlaps(e, b); }))
        << e.len << " bytes at " << e.offset << " logged";
  }
  if (r.len <= 2 * kBadLen) {
    EXPECT_EQ(logged, (std::vector<Extent>{{r.offset, r.len}}));
  }
}

// Reads the served file in the order given, each checked for its answer and for the requests
// the server logged as refused for it; at the end the log and the count agree.
void expect_reads(const FuseHere& here, const testing::TempDir& work, const Bytes& image,
                  const Failing& failing, const std::vector<ServedRead>& reads) {
  std::string why;
  const auto mount = mount_worn(here, work.file("noise.img", image), work.path(), failing, why);
  if (!mount) GTEST_SKIP() << why;
  auto opened = open_file_source(mount->served().string());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  const FileSource& source = *opened.value();
  EXPECT_EQ(source.size(), image.size());
  for (const ServedRead& r : reads) {
    SCOPED_TRACE(fmt::format("{} bytes at {}", r.len, r.offset));
    const std::size_t before = mount->refusals().size();
    expect_answer(source, image, r);
    const std::vector<Extent> after = mount->refusals();
    expect_logged({after.begin() + static_cast<std::ptrdiff_t>(before), after.end()}, r,
                  failing.bad);
  }
  EXPECT_EQ(mount->refused().value_or(UINT64_MAX), mount->refusals().size());
}

// The harness itself: a read that touches a bad range fails as a whole with the kernel's own
// EIO, and every other read, however close, gives the image's bytes. Reads that run into a
// bad range from before it failing show that each read reaches the server as asked: through
// the page cache they would come back short instead. The log names each request refused.
TEST(WornCardFuse, ServedFileFailsOnlyReadsThatTouchABadRange) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const std::uint64_t b0 = 64 * kKiB;
  const std::uint64_t b1 = 512 * kKiB + 512;
  expect_reads(here, work, carve_test::noise(kMiB, 91), {{{b0, kBadLen}, {b1, kBadLen}}},
               {
                   {b0, kBadLen, Answer::Fails},
                   {b0 + kBadLen - 1, 1, Answer::Fails},
                   {b0 - kBadLen, 2 * kBadLen, Answer::Fails},
                   {b1 - 100, 200, Answer::Fails},
                   {0, kMiB, Answer::Fails},
                   {b0 - 1, 1, Answer::Bytes},
                   {b0 + kBadLen, 1, Answer::Bytes},
                   {0, b0, Answer::Bytes},
                   {b0 + kBadLen, b1 - b0 - kBadLen, Answer::Bytes},
                   {b1 + kBadLen, kMiB - b1 - kBadLen, Answer::Bytes},
                   {kMiB - 100, 1000, Answer::Bytes},
                   {kMiB, 10, Answer::Bytes},
               });
}

// A card pulled out of its reader: the read in flight fails, and every read after it, of any
// bytes, bad or not, answers nothing. The pull is one refused request.
TEST(WornCardFuse, APulledCardFailsTheReadInFlightAndReadsNothingAfterIt) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const std::uint64_t pull = 256 * kKiB;
  expect_reads(here, work, carve_test::noise(kMiB, 92), {{{pull, kMiB - pull}}, true},
               {
                   {0, 64 * kKiB, Answer::Bytes},
                   {pull - kBadLen, 1, Answer::Bytes},
                   {pull - kBadLen, 2 * kBadLen, Answer::Fails},
                   {0, 64 * kKiB, Answer::Nothing},
                   {pull - kBadLen, 1, Answer::Nothing},
                   {pull, kBadLen, Answer::Nothing},
                   {kMiB - 100, 100, Answer::Nothing},
               });
}

namespace wt = worn_test;

// The scan of a card served failing as told, and the read requests the server refused: how
// many it counted, and each as it logged it.
struct ServedScan {
  wt::ScanOutcome run;
  std::uint64_t refused = 0;
  std::vector<Extent> refusals;
};

std::optional<ServedScan> scan_served(const FuseHere& here, const fs::path& image,
                                      const fs::path& work, const Failing& failing,
                                      std::string& why) {
  fs::create_directories(work);
  const auto mount = mount_worn(here, image, work, failing, why);
  if (!mount) return std::nullopt;
  auto opened = open_file_source(mount->served().string());
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().text();
    return std::nullopt;
  }
  ServedScan served{wt::scan(opened.value(), {}), 0, {}};
  const std::optional<std::uint64_t> refused = mount->refused();
  EXPECT_TRUE(refused.has_value()) << "the server kept no count: " << mount->output();
  served.refused = refused.value_or(UINT64_MAX);
  served.refusals = mount->refusals();
  return served;
}

// The refused requests that asked again for an offset and size refused before, once for each
// time again: a failing reader takes its seconds over each of them as over the first.
std::vector<Extent> asked_again(const std::vector<Extent>& refusals) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::vector<Extent> again;
  for (const Extent& e : refusals) {
    if (!seen.insert({e.offset, e.len}).second) again.push_back(e);
  }
  return again;
}

std::string listed(const std::vector<Extent>& requests) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (std::size_t i = 0; i < std::min(requests.size(), kShown); ++i) {
    out += fmt::format("{}{} bytes at {}", i == 0 ? "" : "; ", requests[i].len, requests[i].offset);
  }
  if (requests.size() > kShown) out += fmt::format("; and {} more", requests.size() - kShown);
  return out;
}

// A scan cost the card at most `most` refused requests, and asked for none of them twice.
void expect_refusals(const ServedScan& served, std::uint64_t most) {
  EXPECT_LE(served.refused, most);
  EXPECT_EQ(served.refusals.size(), served.refused) << "the log and the count disagree";
  const std::vector<Extent> again = asked_again(served.refusals);
  EXPECT_EQ(again.size(), 0u) << "asked again: " << listed(again)
                              << "\nrefused, in order: " << listed(served.refusals);
}

struct Written {
  Extent at;
  bool film;
};

struct Card {
  fs::path image;
  std::uint64_t size;
  std::vector<Written> files;
  // The clusters left free after the tenth photo, on a card made with room.
  Extent room;
};

constexpr int kPhotos = 20;
constexpr int kRoomAfter = 9;

// A camera's card after a quick format: twenty photos of 1 to 1.6 MB and two films written one
// after another into 32 KiB clusters, a film after the eighth photo and one at the end, then
// the directory and the table cleared, so each file is found by its content alone. With
// `room`, that many bytes of clusters after the tenth photo hold nothing, and the card is as
// much larger than `size`.
Card write_card(const fs::path& image, std::uint64_t room = 0, std::uint64_t size = 40 * kMiB) {
  Card card{image, size + room, {}, {}};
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
    if (i == kRoomAfter && room > 0) {
      card.room = {fat.cluster_offset(fat.skip(room / fat.cluster_bytes())), room};
    }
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

// 30 MiB that do not read, from 3 MiB before the card's room to 3 MiB past it: a run longer
// than three of the pass's chunks, after which the card reads again and holds more photos.
Extent thirty_mib_over_the_room(const Card& card) {
  const Extent run{(card.room.offset - 3 * kMiB) / 512 * 512, 30 * kMiB};
  const auto after = std::count_if(card.files.begin(), card.files.end(), [&](const Written& w) {
    return w.at.offset >= run.offset + run.len;
  });
  if (card.room.len + 6 * kMiB > run.len || after < 5) {
    ADD_FAILURE() << "the card has no room the run reaches over, or too few files after it";
  }
  return run;
}

// 4.1 MiB that do not read, from the middle of the second photo on: a run longer than the
// pass's reads, shorter than its chunk.
Extent a_long_run(const Card& card) {
  const Extent& photo = card.files.at(1).at;
  return {wt::sector_down(photo.offset + photo.len / 2), wt::sector_down(41 * kMiB / 10)};
}

// Half a MiB that does not read, from the middle of the second file wholly past the long run:
// the readable stretch between the runs holds a whole photo.
Extent a_short_run_a_photo_past_the_long_one(const Card& card) {
  const Extent run = a_long_run(card);
  const auto past = std::find_if(card.files.begin(), card.files.end(), [&](const Written& w) {
    return w.at.offset >= run.offset + run.len;
  });
  if (past == card.files.end() || past + 1 == card.files.end() || past->film) {
    ADD_FAILURE() << "no photo past the long run with a file after it";
    return {};
  }
  const Extent& next = (past + 1)->at;
  const Extent short_run{wt::sector_down(next.offset + next.len / 2), kMiB / 2};
  if (short_run.offset - (run.offset + run.len) < kMiB) ADD_FAILURE() << "the runs are too near";
  return short_run;
}

Extent the_last_sector(const Card& card) {
  return {card.size - 512, 512};
}

Extent the_last_4_mib(const Card& card) {
  return {card.size - 4 * kMiB, 4 * kMiB};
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

// A run of n MiB that does not read may cost a failing reader about one refused request for
// each of its MiB, as reads that step over it meet it, and some 30 besides, to find where
// each run begins and ends.
std::uint64_t most_refused_for(const std::vector<Extent>& bad) {
  std::uint64_t bytes = 0;
  for (const Extent& b : bad) bytes += b.len;
  return (bytes + kMiB - 1) / kMiB + 30;
}

// Every file the deep pass listed starts where a file was written and lies inside it: nothing
// from inside a file, and nothing of bytes a read did not bring, such as those an earlier read
// left in a buffer.
void expect_carved_where_written(const Card& card, const std::vector<FoundFile>& found) {
  for (const FoundFile& x : found) {
    if (x.found_by != FoundBy::DeepScan) continue;
    if (x.extents.empty()) {
      ADD_FAILURE() << x.name << " is listed with no bytes";
      continue;
    }
    const std::uint64_t at = x.extents.front().offset;
    const auto w = std::find_if(card.files.begin(), card.files.end(),
                                [&](const Written& f) { return f.at.offset == at; });
    if (w == card.files.end()) {
      ADD_FAILURE() << x.name << " is carved at " << at << ", where no file starts";
      continue;
    }
    for (const Extent& e : x.extents) {
      EXPECT_TRUE(e.offset >= w->at.offset && e.offset + e.len <= w->at.offset + w->at.len)
          << x.name << " at " << at << " holds " << e.len << " bytes at " << e.offset
          << ", outside the file written there";
    }
  }
}

// A scan goes past unreadable sectors, in patches, in long runs or at the card's end, as it
// goes past any: it ends as a whole scan does, with its progress at the card's end, finds every
// file clear of them whole and carves nothing where no file starts, and the requests the card
// refuses stay few, none asked twice.
TEST(WornCardFuse, ScanGoesPastBadSectorsAndFindsEveryFileClearOfThem) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const Card camera = write_card(work.path() / "camera.img");
  // Room for a run of unreadable sectors longer than three chunks with files on both sides,
  // in as small a card as holds them.
  const Card roomy = write_card(work.path() / "roomy.img", 24 * kMiB);
  // The same files on a card with little room past them: its last 4 MiB, over eight times
  // shorter than it, hold the end of its last film.
  const Card snug = write_card(work.path() / "snug.img", 0, 33 * kMiB);
  for (const Card* card : {&camera, &roomy, &snug}) {
    ASSERT_LE(card->files.back().at.offset + card->files.back().at.len, card->size);
  }
  ASSERT_GT(snug.files.back().at.offset + snug.files.back().at.len, snug.size - 4 * kMiB);
  struct Case {
    const char* name;
    std::vector<Damage> damage;
    const Card& card;
  };
  const Case cases[] = {
      {"no bad sector", {}, camera},
      {"inside a photo past a chunk boundary", {in_photo_past_chunk_boundary}, camera},
      {"64 KiB past a photo's end", {past_a_photos_end}, camera},
      {"a film's last 4 KiB", {a_films_last_sectors}, camera},
      {"all three",
       {in_photo_past_chunk_boundary, past_a_photos_end, a_films_last_sectors},
       camera},
      {"a run of 30 MiB with photos after it", {thirty_mib_over_the_room}, roomy},
      {"runs of 4.1 MiB and 0.5 MiB with a photo between them",
       {a_long_run, a_short_run_a_photo_past_the_long_one},
       camera},
      {"the card's last sector", {the_last_sector}, camera},
      {"the last 4 MiB of a 40 MiB card, past its files", {the_last_4_mib}, camera},
      {"the last 4 MiB of a 33 MiB card, over its last film's end", {the_last_4_mib}, snug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Extent> bad;
    for (const Damage d : c.damage) bad.push_back(d(c.card));
    std::string why;
    const auto served = scan_served(here, c.card.image,
                                    work.path() / fmt::format("case{}", &c - cases), {bad}, why);
    if (!served) GTEST_SKIP() << why;
    EXPECT_TRUE(served->run.status.ok()) << served->run.status.error().text();
    expect_files_clear_of(c.card, bad, served->run.found);
    expect_carved_where_written(c.card, served->run.found);
    EXPECT_EQ(served->run.progress.empty() ? 0 : served->run.progress.back(), c.card.size);
    EXPECT_EQ(served->refused > 0, !bad.empty()) << served->refused << " requests refused";
    expect_refusals(*served, most_refused_for(bad));
  }
}

// Where the deep pass reads a card pulled out of its reader.
using PullPoint = std::uint64_t (*)(const Card&);

std::uint64_t middle_of(const Extent& e) {
  return wt::sector_down(e.offset + e.len / 2);
}

// The first photo or film that starts at or after `from`.
const Written& first_from(const Card& card, std::uint64_t from, bool film) {
  for (const Written& w : card.files) {
    if (w.film == film && w.at.offset >= from) return w;
  }
  ADD_FAILURE() << "no such file";
  return card.files.front();
}

// A card pulled out of its reader as the scan reaches a point of it: the read in flight there
// fails, and nothing reads after it. The scan ends with an error, never as if it had read the
// card; every file the card gave whole before it went (wholly before the request it refused,
// which the reader made of the sectors before the point too) is found whole, whatever it lists
// was carved where a file starts and lies inside it, and the progress it saved never passes the
// point, so a scan resumed with the card put back reads on from there.
TEST(WornCardFuse, APulledCardEndsTheScanWithAnErrorAndListsOnlyWhatItRead) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const Card card = write_card(work.path() / "camera.img");
  struct Case {
    const char* name;
    PullPoint pull;
  };
  const Case cases[] = {
      {"inside a photo 3 MiB in",
       [](const Card& c) { return middle_of(first_from(c, 2 * kMiB, false).at); }},
      {"at a photo's start",
       [](const Card& c) { return first_from(c, 4 * kMiB, false).at.offset; }},
      {"at the deep pass's second chunk", [](const Card&) { return kDeepChunk; }},
      {"inside a film", [](const Card& c) { return middle_of(first_from(c, 0, true).at); }},
  };
  for (const Case& c : cases) {
    const std::uint64_t pull = c.pull(card);
    SCOPED_TRACE(fmt::format("{}, at {}", c.name, pull));
    std::string why;
    const auto served =
        scan_served(here, card.image, work.path() / fmt::format("pulled{}", &c - cases),
                    {{{pull, card.size - pull}}, true}, why);
    if (!served) GTEST_SKIP() << why;
    EXPECT_FALSE(served->run.status.ok()) << "the scan ended as if the card read to its end";
    // The scan met the pull: the one request the card refuses.
    ASSERT_EQ(served->refused, 1u);
    const std::uint64_t gone = served->refusals.front().offset;
    EXPECT_LE(gone, pull);
    expect_files_clear_of(card, {{gone, card.size - gone}}, served->run.found);
    expect_carved_where_written(card, served->run.found);
    const std::uint64_t saved = served->run.progress.empty() ? 0 : served->run.progress.back();
    EXPECT_LE(saved, pull);
  }
}

std::uint32_t le32_at(const Bytes& b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
                                    std::uint32_t{b.at(at + 3)} << 24);
}

// The camera card of the in-memory worn-card tests as an image, with where its tables and its
// folder lie, read back from its boot sector and table as a walk of it would.
struct CameraCard {
  wt::Card card;
  fs::path image;
  std::uint64_t first_fat = 0;
  std::uint64_t fat_bytes = 0;
  std::uint64_t cluster_bytes = 0;
  // Where cluster 2 starts.
  std::uint64_t data = 0;
  // The folder's clusters, in its chain's order.
  std::vector<std::uint64_t> folder;
  // Each file's two slots in the folder (its long name, then its 8.3 entry), in the order of
  // card.files; none on a quick-formatted card.
  std::vector<std::vector<Extent>> entries;

  std::uint64_t cluster_at(std::uint32_t cluster) const {
    return data + std::uint64_t{cluster - 2} * cluster_bytes;
  }
};

// Where the 32-byte slot of the folder's bytes, at `index`, lies on the card.
Extent slot_on_card(const CameraCard& c, std::size_t index) {
  const std::uint64_t at = index * 32;
  return {c.folder.at(at / c.cluster_bytes) + at % c.cluster_bytes, 32};
}

// The deleted 8.3 entry's first 11 bytes for a name like "IMG_0001.JPG".
std::string deleted_short_name(const std::string& name) {
  const std::size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = name.substr(dot + 1);
  base.resize(8, ' ');
  ext.resize(3, ' ');
  base[0] = '\xE5';
  return base + ext;
}

void find_entries(CameraCard& c) {
  std::string folder;
  for (const std::uint64_t at : c.folder) {
    folder.append(c.card.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  c.card.bytes.begin() + static_cast<std::ptrdiff_t>(at + c.cluster_bytes));
  }
  for (const wt::Planted& f : c.card.files) {
    const std::string wanted = deleted_short_name(f.name);
    std::size_t slot = 1;
    while (slot * 32 < folder.size() && folder.compare(slot * 32, 11, wanted) != 0) ++slot;
    if (slot * 32 >= folder.size()) {
      ADD_FAILURE() << "no entry for " << f.name;
      return;
    }
    c.entries.push_back({slot_on_card(c, slot - 1), slot_on_card(c, slot)});
  }
}

CameraCard camera_card(const testing::TempDir& work, bool entries) {
  CameraCard c;
  c.card = wt::make_card(entries);
  const Bytes& b = c.card.bytes;
  c.image = work.file(entries ? "deleted.img" : "quick.img", b);
  c.first_fat = (b.at(14) | b.at(15) << 8) * std::uint64_t{512};
  c.fat_bytes = le32_at(b, 36) * std::uint64_t{512};
  c.cluster_bytes = b.at(13) * std::uint64_t{512};
  c.data = c.first_fat + 2 * c.fat_bytes;
  const std::uint64_t clusters = c.fat_bytes / 4;
  for (std::uint32_t at = le32_at(b, 44); at >= 2 && at < clusters && c.folder.size() < clusters;
       at = le32_at(b, c.first_fat + 4 * at) & 0x0FFFFFFF) {
    c.folder.push_back(c.cluster_at(at));
  }
  if (entries) find_entries(c);
  return c;
}

// 4 KiB from the start of the folder's first cluster: the entries that cluster holds.
std::vector<wt::Bad> folders_first_cluster(const CameraCard& c) {
  return {{c.folder.at(0)}};
}

// The same 4 KiB of both tables, over the clusters of a photo halfway in (free, as the table
// of a card whose files were deleted holds them) and clear of the folder's chain.
std::vector<wt::Bad> same_4k_of_both_fats(const CameraCard& c) {
  const wt::Planted& p = wt::photo_within_stretch(c.card, wt::kCardBytes / 2);
  const std::uint64_t cluster = (p.at.offset - c.data) / c.cluster_bytes + 2;
  const std::uint64_t at = 4 * cluster / (4 * kKiB) * (4 * kKiB);
  for (const std::uint64_t folder : c.folder) {
    const std::uint64_t link = 4 * ((folder - c.data) / c.cluster_bytes + 2);
    if (link >= at && link < at + 4 * kKiB) ADD_FAILURE() << "the folder's chain is in the 4 KiB";
  }
  return {{c.first_fat + at}, {c.first_fat + c.fat_bytes + at}};
}

std::vector<Extent> as_extents(const std::vector<wt::Bad>& bad) {
  std::vector<Extent> out;
  for (const wt::Bad& b : bad) out.push_back({b.from, b.to() - b.from});
  return out;
}

// A card whose files were deleted one by one, their entries kept: a folder cluster or a table
// sector that does not read costs only the entries it holds, and every file whose entry reads
// is named, found whole where nothing bad meets it.
TEST(WornCardFuse, ADeletedFilesCardNamesEveryFileWhoseEntryReads) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const CameraCard deleted = camera_card(work, true);
  ASSERT_EQ(deleted.entries.size(), deleted.card.files.size());
  ASSERT_GT(deleted.folder.size(), 1u);
  struct Case {
    const char* name;
    std::vector<wt::Bad> (*bad)(const CameraCard&);
  };
  const Case cases[] = {
      {"no bad sector", [](const CameraCard&) { return std::vector<wt::Bad>{}; }},
      {"4 KiB of the photos' folder", folders_first_cluster},
      {"the same 4 KiB of both tables", same_4k_of_both_fats},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<wt::Bad> bad = c.bad(deleted);
    std::string why;
    const auto served =
        scan_served(here, deleted.image, work.path() / fmt::format("named{}", &c - cases),
                    {as_extents(bad)}, why);
    if (!served) GTEST_SKIP() << why;
    EXPECT_TRUE(served->run.status.ok()) << served->run.status.error().text();
    wt::expect_card_found(deleted.card, bad, served->run.found, false, c.name);
    std::size_t unread = 0;
    for (std::size_t i = 0; i < deleted.card.files.size(); ++i) {
      const wt::Planted& f = deleted.card.files[i];
      if (wt::overlaps_bad(deleted.entries[i][0], bad) ||
          wt::overlaps_bad(deleted.entries[i][1], bad)) {
        ++unread;
        continue;
      }
      const auto named = std::count_if(
          served->run.found.begin(), served->run.found.end(),
          [&](const FoundFile& x) { return x.found_by == FoundBy::QuickScan && x.name == f.name; });
      EXPECT_EQ(named, 1) << f.name;
    }
    // Most entries read, so the walk has to go on past those that do not.
    EXPECT_LT(unread, deleted.card.files.size() / 2);
  }
}

// A bad patch is asked for a few times a scan, wherever the scan first meets it: the kernel
// splits each read into requests of its own size, and a failing card reader can take seconds
// over each request it fails.
TEST(WornCardFuse, EachBadPatchIsRefusedAFewTimesAScan) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const CameraCard quick = camera_card(work, false);
  const CameraCard deleted = camera_card(work, true);
  constexpr std::uint64_t kMostRefused = 6;
  struct Case {
    const char* name;
    const CameraCard& card;
    std::vector<wt::Bad> (*bad)(const CameraCard&);
  };
  const Case cases[] = {
      {"in a photo inside one chunk, met first by the chunk read", quick,
       [](const CameraCard& c) {
         const wt::Planted& p = wt::photo_within_stretch(c.card, 2 * kDeepChunk);
         return std::vector<wt::Bad>{{wt::sector_down(p.at.offset + p.at.len / 2)}};
       }},
      {"just past the chunk boundary a photo reaches over, met first by its walk", quick,
       [](const CameraCard& c) {
         const wt::Planted& p = wt::photo_across_stretch(c.card, 0);
         const std::uint64_t boundary = (p.at.offset / kDeepChunk + 1) * kDeepChunk;
         return std::vector<wt::Bad>{{boundary + 4 * kKiB}};
       }},
      {"in the photos' folder", deleted, folders_first_cluster},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto served =
        scan_served(here, c.card.image, work.path() / fmt::format("patch{}", &c - cases),
                    {as_extents(c.bad(c.card))}, why);
    if (!served) GTEST_SKIP() << why;
    EXPECT_TRUE(served->run.status.ok()) << served->run.status.error().text();
    EXPECT_GE(served->refused, 1u);
    expect_refusals(*served, kMostRefused);
  }
}

// A card that stops reading, from a few MiB in or from halfway, ends the scan with the read's
// own error after a bounded number of refused requests, and the progress it saved never
// passes where reading stopped.
TEST(WornCardFuse, ACardThatStopsReadingEndsTheScanWithItsError) {
  const FuseHere here = fuse_here();
  if (!here.missing.empty()) GTEST_SKIP() << here.missing;
  const testing::TempDir work;
  const CameraCard quick = camera_card(work, false);
  const CameraCard deleted = camera_card(work, true);
  struct Case {
    const char* name;
    std::uint64_t dead_from;
    std::uint64_t most_refused;
  };
  const Case cases[] = {
      {"dead from 3 MiB on", 3 * kMiB, 40},
      {"a dead second half", wt::kCardBytes / 2, 40},
  };
  int n = 0;
  for (const CameraCard* card : {&quick, &deleted}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(
          fmt::format("{}, {} card", c.name, card == &quick ? "quick-formatted" : "deleted-files"));
      std::string why;
      const auto served = scan_served(here, card->image, work.path() / fmt::format("dead{}", n++),
                                      {{{c.dead_from, wt::kCardBytes - c.dead_from}}}, why);
      if (!served) GTEST_SKIP() << why;
      if (served->run.status.ok()) {
        ADD_FAILURE() << "the scan ended as if the card read to its end";
      } else {
        EXPECT_EQ(served->run.status.error().os_error(), EIO) << served->run.status.error().text();
      }
      EXPECT_GE(served->refused, 1u);
      expect_refusals(*served, c.most_refused);
      const std::uint64_t saved = served->run.progress.empty() ? 0 : served->run.progress.back();
      EXPECT_LE(saved, c.dead_from);
    }
  }
}

}  // namespace
}  // namespace tsn
