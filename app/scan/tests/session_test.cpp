#include "app/scan/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "app/scan/tests/full_disk.h"
#include "app/scan/tests/test_support.h"

namespace tsn {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

FoundFile file_with_id(std::uint64_t id) {
  FoundFile f;
  f.id = id;
  f.name = "IMG_" + std::to_string(id) + ".JPG";
  f.ext = "jpg";
  f.kind = FileKind::Photo;
  f.extents = {{id * 512, 512}};
  f.condition = Condition::Intact;
  return f;
}

TEST(Session, FileNameHasEightLowerCaseHexDigits) {
  EXPECT_EQ(session_file_name(1, 1000), "00000001-1000.json");
  EXPECT_EQ(session_file_name(0xABCDEF, 0), "00abcdef-0.json");
  EXPECT_EQ(session_file_name(0xFFFFFFFF, 31914983424ull), "ffffffff-31914983424.json");
  EXPECT_EQ(session_path("/d", 1, 2), "/d/sessions/00000001-2.json");
}

TEST(Session, SavedFileReadsBackAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = session_path(dir.path(), 0x1234, 1000);
  save_session(path, 0x1234, 1000, 512, {file_with_id(1), file_with_id(2)});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions" / "00001234-1000.tmp"));
  auto loaded = load_session(path, 1000);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), (Session{1, 1000, 0x1234, 512, {file_with_id(1), file_with_id(2)}}));
  EXPECT_EQ(read_text(path).back(), '}');
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(Session, AFailedSaveKeepsTheEarlierSaveAndLeavesNothingBehind) {
  TempDir dir;
  const auto path = session_path(dir.path(), 9, 4096);
  save_session(path, 9, 4096, 512, {file_with_id(1)});
  const std::string before = read_text(path);

  // The disk fills up part-way through the new save.
  testing::with_full_disk_after(64, [&] {
    save_session(path, 9, 4096, 1024, {file_with_id(1), file_with_id(2)});
  });

  EXPECT_EQ(read_text(path), before);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"00000009-4096.json"});
}

// The scan goes on past a save that fails, but the failure leaves a line for whoever reads the
// program's error output.
TEST(Session, AFailedSaveLeavesALineOnStandardError) {
  TempDir dir;
  const auto path = session_path(dir.path(), 9, 4096);
  // Into a pipe: a file would be held to the full disk's size too.
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  testing::with_full_disk_after(64, [&] {
    save_session(path, 9, 4096, 1024, {file_with_id(1), file_with_id(2)});
  });
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_err);
  ::close(err_pipe[1]);
  std::string logged;
  char buf[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;)
    logged.append(buf, std::size_t(n));
  ::close(err_pipe[0]);
  EXPECT_EQ(logged,
            "tessarin: saving the session " + path.string() + ": File too large (os error 27)\n");
}

// A session lists what the user's card held; it is theirs alone, and a save replaces the file
// instead of writing through whatever the name points at.
TEST(Session, TheFileIsPrivateAndReplacedWhole) {
  TempDir dir;
  const auto path = session_path(dir.path(), 9, 4096);
  const mode_t old_mask = ::umask(022);
  save_session(path, 9, 4096, 512, {file_with_id(1)});
  const std::string before = read_text(path);
  std::filesystem::create_hard_link(path, dir.path() / "held");
  save_session(path, 9, 4096, 1024, {file_with_id(1), file_with_id(2)});
  ::umask(old_mask);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(dir.path() / "held"), before);
  EXPECT_EQ(load_session(path, 4096).value().deep_done, 1024u);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"00000009-4096.json"});
}

TEST(Session, PathWithoutParentWritesNothing) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  save_session("", 1, 2, 3, {});
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

struct ParseCase {
  std::string name;
  std::string text;
  bool parses;
  bool resumes;  // for serial 5, size 1000
};

TEST(Session, ParseAndResumeTable) {
  const std::vector<ParseCase> cases = {
      {"written form", R"({"v":1,"size":1000,"serial":5,"deep_done":512,"files":[]})", true, true},
      {"keys in another order with an extra key",
       R"({"files":[],"x":[1,{"a":2}],"deep_done":512,"serial":5,"size":1000,"v":1})", true, true},
      {"five-element array", R"([1,1000,5,512,[]])", true, true},
      {"trailing blanks", "{\"v\":1,\"size\":1000,\"serial\":5,\"deep_done\":512,\"files\":[]} \n",
       true, true},
      {"version 2", R"({"v":2,"size":1000,"serial":5,"deep_done":512,"files":[]})", true, false},
      {"deep_done 0", R"({"v":1,"size":1000,"serial":5,"deep_done":0,"files":[]})", true, false},
      {"other size", R"({"v":1,"size":999,"serial":5,"deep_done":512,"files":[]})", true, false},
      {"other serial", R"({"v":1,"size":1000,"serial":6,"deep_done":512,"files":[]})", true, false},
      {"missing deep_done", R"({"v":1,"size":1000,"serial":5,"files":[]})", false, false},
      {"repeated serial", R"({"v":1,"size":1000,"serial":5,"serial":5,"deep_done":1,"files":[]})",
       false, false},
      {"repeated files", R"({"v":1,"size":1000,"serial":5,"deep_done":1,"files":[],"files":[]})",
       false, false},
      {"files not a list", R"({"v":1,"size":1000,"serial":5,"deep_done":1,"files":{}})", false,
       false},
      {"serial beyond u32", R"({"v":1,"size":1000,"serial":4294967296,"deep_done":1,"files":[]})",
       false, false},
      {"array of four", R"([1,1000,5,512])", false, false},
      {"array of six", R"([1,1000,5,512,[],0])", false, false},
      {"second object", R"({"v":1,"size":1000,"serial":5,"deep_done":512,"files":[]}{})", false,
       false},
      {"bad file inside", R"({"v":1,"size":1000,"serial":5,"deep_done":512,"files":[{}]})", false,
       false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_session(c.text);
    EXPECT_EQ(parsed.ok(), c.parses) << c.name << (parsed.ok() ? "" : ": " + parsed.error());
    if (parsed.ok()) {
      EXPECT_EQ(session_resumes(parsed.value(), 5, 1000), c.resumes) << c.name;
    }
  }
}

// Records that no save of this card could hold are dropped on resume; the others keep their
// order. The source is 64 KiB.
TEST(Session, OnlyRecordsThatFitTheSourceAreResumed) {
  constexpr std::uint64_t kSize = 64 * 1024;
  auto with = [](std::uint64_t id, std::vector<Extent> extents, std::string name = "") {
    FoundFile f = file_with_id(id);
    f.extents = std::move(extents);
    if (!name.empty()) f.name = std::move(name);
    return f;
  };
  struct Case {
    const char* what;
    FoundFile file;
    bool kept;
  };
  const std::vector<Extent> ten_whole(10, Extent{0, kSize});
  const Case cases[] = {
      {"inside", with(1, {{4096, 4096}}), true},
      {"no extents", with(2, {}), true},
      {"ending at the source's end", with(3, {{kSize - 512, 512}}), true},
      {"two extents making the whole source", with(4, {{0, kSize / 2}, {kSize / 2, kSize / 2}}),
       true},
      {"offset 2^64-4096", with(5, {{UINT64_MAX - 4095, 4096}}), false},
      {"running past the end", with(6, {{kSize - 512, 4096}}), false},
      {"starting at the end", with(7, {{kSize, 1}}), false},
      {"ten whole-source extents", with(8, ten_whole), false},
      {"lengths that overflow", with(9, {{0, kSize}, {0, UINT64_MAX}}), false},
      {"the first id again", with(1, {{8192, 512}}, "again.jpg"), false},
      {"after the repeat", with(10, {{512, 512}}), true},
      {"the largest id", with(UINT64_MAX, {{512, 512}}), false},
      {"an id of 2^63", with(1ull << 63, {{512, 512}}), false},
      {"an id just below 2^63", with((1ull << 63) - 1, {{512, 512}}), true},
  };
  std::vector<FoundFile> saved, want;
  for (const Case& c : cases) {
    saved.push_back(c.file);
    if (c.kept) want.push_back(c.file);
  }
  const auto resumed = resumable_files(saved, kSize);
  EXPECT_EQ(resumed, want);
  for (const Case& c : cases) {
    const bool listed = std::find(resumed.begin(), resumed.end(), c.file) != resumed.end();
    EXPECT_EQ(listed, c.kept) << c.what;
  }
}

// Loads the session on a thread of its own, so that a load that waits on what stands at the
// path fails the test instead of holding it: after a bounded wait, a writer opening and closing
// the path ends any wait on a FIFO.
TextResult<Session> load_without_waiting(const std::filesystem::path& path, std::uint64_t size) {
  std::promise<TextResult<Session>> done;
  auto loaded = done.get_future();
  std::thread loader([&done, path, size] { done.set_value(load_session(path, size)); });
  if (loaded.wait_for(testing::kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the load waited on " << path;
    ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  }
  loader.join();
  return loaded.get();
}

// Only a plain file is a session, and only one no save of the card could outgrow: a link (to a
// sound session too), a FIFO or a device is neither followed, waited on nor read, and a sound
// session padded past the card's bound is refused by its size, so the scan starts afresh.
TEST(Session, OnlyAPlainFileWithinTheCardsBoundIsRead) {
  constexpr std::uint64_t kSize = 4096;
  TempDir dir;
  const auto sound = dir.path() / "sound.json";
  save_session(sound, 5, kSize, 512, {file_with_id(1)});
  const std::string text = read_text(sound);
  const std::uint64_t limit = session_size_limit(kSize);
  ASSERT_LT(text.size(), limit);
  const auto padded_to = [&](std::uint64_t bytes) {
    return [&text, bytes](const std::filesystem::path& at) {
      write_text(at, text + std::string(bytes - text.size(), ' '));
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> put;
    bool read;
  };
  const Case cases[] = {
      {"a plain file", [&](const auto& at) { std::filesystem::copy_file(sound, at); }, true},
      {"blanks up to the bound", padded_to(limit), true},
      {"one blank past the bound", padded_to(limit + 1), false},
      {"a link to a sound session",
       [&](const auto& at) { std::filesystem::create_symlink(sound, at); }, false},
      {"a link to /dev/zero",
       [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); }, false},
      {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"a folder", [](const auto& at) { std::filesystem::create_directory(at); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto at = dir.path() / ("case-" + std::to_string(++n) + ".json");
    c.put(at);
    const auto loaded = load_without_waiting(at, kSize);
    EXPECT_EQ(loaded.ok(), c.read);
    if (loaded.ok()) {
      EXPECT_EQ(loaded.value().files, std::vector<FoundFile>{file_with_id(1)});
    }
  }
  // A device asked for by its own name, no link between.
  EXPECT_FALSE(load_without_waiting("/dev/zero", kSize).ok());
}

// The bound holds the largest save a small card can give: two records for every sector, each
// with the longest name, a folder path at its cap and the largest numbers, every character
// that can be escaped escaped, and an extent each. A session several times its card's size, as
// records that overlap one another can make, is refused.
TEST(Session, TheLargestSaveOfASmallCardIsRead) {
  constexpr std::uint64_t kSize = 16 * 512;
  FolderPath folder;
  while (!folder.cut()) folder = folder.child("\"");
  FoundFile largest;
  largest.name.clear();
  for (int i = 0; i < 255; ++i) largest.name += "\u8a9e";
  largest.folder = folder;
  largest.size = UINT64_MAX;
  largest.kind = FileKind::Document;
  largest.ext = "\"\"\"\"\"\"\"\"";
  largest.modified = "2107-12-31T23:59:58";
  largest.condition = Condition::Unchecked;
  largest.extents = {{UINT64_MAX, UINT64_MAX}};
  std::vector<FoundFile> files(2 * kSize / 512, largest);
  for (std::size_t i = 0; i < files.size(); ++i) files[i].id = UINT64_MAX - i;

  TempDir dir;
  const auto path = session_path(dir.path(), UINT32_MAX, kSize);
  save_session(path, UINT32_MAX, kSize, kSize - 512, files);
  const auto loaded = load_session(path, kSize);
  ASSERT_TRUE(loaded.ok()) << std::filesystem::file_size(path) << " bytes";
  EXPECT_EQ(loaded.value().files.size(), files.size());
  EXPECT_TRUE(session_resumes(loaded.value(), UINT32_MAX, kSize));

  const std::uint64_t big_card = 4 * session_size_limit(kSize);
  std::vector<FoundFile> overlapping(6 * big_card / 512, file_with_id(1));
  for (std::size_t i = 0; i < overlapping.size(); ++i) overlapping[i].id = i + 1;
  save_session(path, UINT32_MAX, big_card, big_card - 512, overlapping);
  ASSERT_GT(std::filesystem::file_size(path), session_size_limit(big_card));
  EXPECT_FALSE(load_session(path, big_card).ok());
}

TEST(Session, OldEntriesAreRemovedToTheSecond) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  TempDir dir;
  const auto sessions = dir.path() / "sessions";
  fs::create_directories(sessions / "folder");
  // Half a second into a second, so that a whole-second reading of either time would move
  // the half-second case across the boundary.
  const auto now = std::chrono::system_clock::time_point(2'000'000'000s + 500ms);
  auto set_age = [&](const fs::path& p, std::chrono::nanoseconds age) {
    const auto when =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) - age;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(when.count() % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Entry {
    const char* name;
    std::chrono::nanoseconds age;
    bool kept;
  };
  const Entry entries[] = {
      {"thirty-days.json", 30 * 86'400s, true},
      {"half-a-second-more.json", 30 * 86'400s + 500ms, true},
      {"just-under-a-second-more.json", 30 * 86'400s + 999ms, true},
      {"a-second-more.json", 30 * 86'400s + 1s, false},
      {"leftover.tmp", 3'000'000s, false},
      {"future.json", -100s, true},
      {"new.json", 0s, true},
  };
  for (const auto& e : entries) {
    write_text(sessions / e.name, "{}");
    set_age(sessions / e.name, e.age);
  }
  // An old link goes as a link and what it points to stays; a folder stays whatever its age.
  write_text(dir.path() / "target", "x");
  fs::create_symlink(dir.path() / "target", sessions / "old-link");
  set_age(sessions / "old-link", 40 * 86'400s);
  set_age(sessions / "folder", 40 * 86'400s);

  remove_old_sessions(dir.path(), now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(sessions / e.name), e.kept) << e.name;
  EXPECT_FALSE(fs::is_symlink(sessions / "old-link"));
  EXPECT_TRUE(fs::exists(dir.path() / "target"));
  EXPECT_TRUE(fs::is_directory(sessions / "folder"));
  remove_old_sessions(dir.path() / "absent", std::chrono::system_clock::now());
}

}  // namespace
}  // namespace tsn
