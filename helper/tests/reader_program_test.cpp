// tsn-helper as a program: its command line, and, as root with loop devices (as in CI), the
// whole serve of a card image to a client running as another user and every refusal on the
// way. Root-only cases are skipped elsewhere.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/client.h"
#include "helper/reader.h"
#include "platform/process.h"
#include "testing/loop_device.h"
#include "testing/samples.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;  // nobody, a user other than the test's

// Runs the built helper once with these arguments and environment entries, bounded by the test
// hang limit. It keeps up to 4096 bytes each of standard output and error, which is plenty for the
// one-line refusals checked here.
ProcessRun run_reader(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
  return run_process({TSN_HELPER_PATH, args, env, {}, testing::kHangLimit},
                     {.max_output = 4096, .max_error = 4096});
}

TEST(ReaderCommandLine, RefusesEachBadCommandLineWithItsMessage) {
  // A device and a socket that satisfy the first two required options, so that with() lets each
  // later case get as far as the --uid and --parent-pid checks.
  const std::vector<std::string> whole = {"--device", "/dev/sdzzz", "--socket", "/tmp/x/s"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = whole;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The expected texts give the order of the checks: --device, --socket, --uid, --parent-pid, then
  // the device node. A malformed uid, one just past 32 bits (4294967296), or a later empty --uid
  // is reported as missing. So is a parent pid just past 31 bits (2147483648). "+1000" and "-1"
  // get past parsing, so that case fails only when /dev/sdzzz cannot be found.
  const Case cases[] = {
      {{}, "--device is required"},
      {{"--device"}, "--device needs a value"},
      {{"--verbose"}, "--verbose needs a value"},
      {{"--verbose", "1"}, "unknown argument --verbose"},
      {{"--DEVICE", "/dev/sdb"}, "unknown argument --DEVICE"},
      {{"--device", "/dev/sdb"}, "--socket is required"},
      {with({"--parent-pid", "1"}), "--uid is required"},
      {with({"--uid", "12a", "--parent-pid", "1"}), "--uid is required"},
      {with({"--uid", "4294967296", "--parent-pid", "1"}), "--uid is required"},
      {with({"--uid", "1000", "--uid", "", "--parent-pid", "1"}), "--uid is required"},
      {with({"--uid", "1000"}), "--parent-pid is required"},
      {with({"--uid", "1000", "--parent-pid", "2147483648"}), "--parent-pid is required"},
      {with({"--uid", "+1000", "--parent-pid", "-1"}), "No such file or directory (os error 2)"},
      {{"--device", "/dev/sdb1", "--socket", "/tmp/x/s", "--uid", "1", "--parent-pid", "1"},
       "/dev/sdb1 is not a whole raw disk"},
      {{"--device", "/dev/loop0p1", "--socket", "/tmp/x/s", "--uid", "1", "--parent-pid", "1"},
       "/dev/loop0p1 is not a whole raw disk"},
      {{"--device", "/dev/loop12345", "--socket", "/tmp/x/s", "--uid", "1", "--parent-pid", "1"},
       "/dev/loop12345 is not a whole raw disk"},
      {{"--device", "/tmp/sdb", "--socket", "/tmp/x/s", "--uid", "1", "--parent-pid", "1"},
       "/tmp/sdb is not a whole raw disk"},
  };
  // Every refusal exits with status 1, prints nothing on standard output and prints one line on
  // standard error: the message with "tsn-helper: " in front.
  for (const Case& c : cases) {
    const ProcessRun run = run_reader(c.args);
    EXPECT_TRUE(run.exited_with(1)) << c.message;
    EXPECT_EQ(run.err, "tsn-helper: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// pkexec names the user who asked for the reader; a command line naming another is refused
// before the disk is touched.
TEST(ReaderCommandLine, RunThroughPkexecServesOnlyTheUserWhoAskedForIt) {
  // The device is a partition, so a case that passes the uid check stops at the device check. That
  // later message is how the test sees that the uid check passed.
  const std::vector<std::string> args = {"--device", "/dev/sdb1", "--socket",     "/tmp/x/s",
                                         "--uid",    "1000",      "--parent-pid", "1"};
  struct Case {
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{"PKEXEC_UID=1001"}, "--uid 1000 is not the user who asked for the helper (1001)"},
      {{"PKEXEC_UID=0"}, "--uid 1000 is not the user who asked for the helper (0)"},
      {{"PKEXEC_UID="}, "PKEXEC_UID is not a user id"},
      {{"PKEXEC_UID=1000x"}, "PKEXEC_UID is not a user id"},
      // The same user: the reader goes on to its next check.
      {{"PKEXEC_UID=1000"}, "/dev/sdb1 is not a whole raw disk"},
      // Not run through pkexec: the command line's user stands.
      {{}, "/dev/sdb1 is not a whole raw disk"},
  };
  for (const Case& c : cases) {
    const ProcessRun run = run_reader(args, c.env);
    EXPECT_TRUE(run.exited_with(1)) << c.message;
    EXPECT_EQ(run.err, "tsn-helper: " + c.message + "\n");
  }
}

// reader_arguments yields only the options, with no program name, and parse_reader_args takes them
// in that same form; each of the four fields must come back unchanged.
TEST(ReaderCommandLine, ReaderArgumentsReadBackAsTheyWereGiven) {
  const ReaderArgs args{"/dev/mmcblk0", "/run/user/1000/tessarin/reader.sock", 1000, 4242};
  const std::vector<std::string> argv = reader_arguments(args);
  TextResult<ReaderArgs> back = parse_reader_args(argv);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->device, args.device);
  EXPECT_EQ(back->socket, args.socket);
  EXPECT_EQ(back->uid, args.uid);
  EXPECT_EQ(back->parent_pid, args.parent_pid);
}

// A reader started in the background, its error output kept in a file.
class Reader {
 public:
  // argv[0] is the helper path, and the c_argv pointers point into argv, which lives until the
  // constructor ends, after posix_spawn. Descriptor 2 is opened onto the error file, truncated and
  // created 0600. The environment is empty, so no PKEXEC_UID reaches the reader and the command
  // line's uid stands. A failed spawn leaves pid_ at -1, which the tests' pid checks catch.
  Reader(const std::vector<std::string>& args, const fs::path& error_file) : errors_(error_file) {
    std::vector<std::string> argv = {TSN_HELPER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    char* no_env[] = {nullptr};
    if (::posix_spawn(&pid_, TSN_HELPER_PATH, &actions, nullptr, c_argv.data(), no_env) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Only a reader still running, whose status wait() never collected, is killed here. It is then
  // reaped so that no zombie outlives a case.
  ~Reader() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // The exit status, or -1 when it has not ended by the limit against a hang (it is then
  // killed).
  int wait() {
    // Polls waitpid without blocking, every 20 ms. Once waitpid returns the child, the status is
    // kept in status_, because a second waitpid for the same child would fail.
    testing::eventually(
        [this] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          // -2 marks a death by signal, so it stays distinct from the -1 that wait() returns when
          // the reader has not ended in time.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
          return true;
        },
        20ms);
    return status_.value_or(-1);
  }
  std::string errors() const {
    std::ifstream in(errors_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path errors_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs body in a child process that has become the test user; its exit status comes back.
template <class Body>
pid_t as_user(Body body) {
  // In the child, setgroups and setgid come before setuid, because once the uid is no longer root
  // the other two would be refused. Exit 90 marks that failure, apart from the codes a body
  // returns. The parent must reap the returned pid.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(90);
    _exit(body());
  }
  return pid;
}

// Blocks until the child ends: its exit code, -2 if a signal ended it, or -1 if waitpid fails.
int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Connects through HelperSource again and again until the reader's socket is there, or the
// reader has ended without it.
Result<std::shared_ptr<HelperSource>> connect_when_ready(const std::string& socket, pid_t reader) {
  // ENOENT (no socket yet) and ECONNREFUSED (path there, not yet listening) mean "try again".
  // Success, any other error, or the reader having ended stop the polling. The last attempt's
  // result is returned, either the connection or the error that stopped it.
  Result<std::shared_ptr<HelperSource>> source = IoError::from_errno(ENOENT);
  testing::eventually(
      [&] {
        source = connect_helper(socket, reader);
        return source.ok() ||
               (source.error().os_error() != ENOENT && source.error().os_error() != ECONNREFUSED) ||
               testing::has_ended(reader);
      },
      20ms);
  return source;
}

bool can_attach_images() {
  return testing::can_attach_loop_devices() && fs::exists("/usr/sbin/mkfs.fat");
}

class PrivilegedReader : public ::testing::Test {
 protected:
  // Built once for the whole suite. The temp folder is 0711, so the test user can pass through it
  // to its own subfolder without listing it. Any early return leaves device_ or image_ null, and
  // SetUp then reports a failure rather than a skip.
  static void SetUpTestSuite() {
    if (!can_attach_images()) return;
    dir_ = new testing::TempDir;
    fs::permissions(dir_->path(), fs::perms(0711));
    const fs::path image = testing::fat_image("fat32");
    if (image.empty()) return;
    std::ifstream in(image, std::ios::binary);
    image_ = new Bytes(std::istreambuf_iterator<char>(in), {});
    // Attached read-only: whatever the reader did, the card could not change.
    loop_ = new testing::LoopDevice(image, /*read_only=*/true);
    if (loop_->attached()) device_ = new std::string(loop_->path());
  }
  static void TearDownTestSuite() {
    delete loop_;
    delete device_;
    delete image_;
    delete dir_;
    loop_ = nullptr;
    device_ = nullptr;
    image_ = nullptr;
    dir_ = nullptr;
  }

  // Each test starts with a fresh socket folder owned by the test user with mode 0700, the private
  // folder the reader demands. Without root or loop devices the test is skipped before touching
  // it.
  void SetUp() override {
    if (!can_attach_images()) GTEST_SKIP() << "needs root and loop devices";
    ASSERT_TRUE(device_ && image_) << "the card image could not be made or attached";
    fs::create_directory(folder());
    ASSERT_EQ(::chown(folder().c_str(), kUser, kUser), 0);
    fs::permissions(folder(), fs::perms(0700));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder(), ec);
  }

  static fs::path folder() { return dir_->path() / "user"; }
  static std::string socket() { return (folder() / "reader.sock").string(); }
  static fs::path error_file() { return dir_->path() / "errors.txt"; }

  // parent is the process the reader lets connect, and the one whose end it watches for. The
  // device defaults to the attached loop device.
  static std::vector<std::string> args(pid_t parent, const std::string& device = *device_) {
    return {"--device",     device,
            "--socket",     socket(),
            "--uid",        std::to_string(kUser),
            "--parent-pid", std::to_string(parent)};
  }

  static testing::TempDir* dir_;
  static Bytes* image_;
  static testing::LoopDevice* loop_;
  static std::string* device_;
};

testing::TempDir* PrivilegedReader::dir_ = nullptr;
Bytes* PrivilegedReader::image_ = nullptr;
testing::LoopDevice* PrivilegedReader::loop_ = nullptr;
std::string* PrivilegedReader::device_ = nullptr;

TEST_F(PrivilegedReader, ServesEveryByteOfTheCardToItsUserAndNoSecondConnection) {
  // The app child is forked before the reader exists, so it learns the reader's pid through this
  // pipe. O_CLOEXEC keeps both ends out of the spawned reader.
  int handoff[2];
  ASSERT_EQ(::pipe2(handoff, O_CLOEXEC), 0);
  const Bytes& image = *image_;
  // Each failed step returns its own code, 91 to 96, so reap() shows which step went wrong.
  const pid_t app = as_user([&] {
    pid_t reader = 0;
    if (::read(handoff[0], &reader, sizeof reader) != sizeof reader) return 91;
    Result<std::shared_ptr<HelperSource>> source = connect_when_ready(socket(), reader);
    if (!source.ok()) return 92;
    if ((*source)->size() != image.size()) return 93;
    Bytes seen(image.size());
    // Pieces that are neither sector-aligned nor a power of two, across the whole card.
    const std::uint64_t piece = 3 * 1024 * 1024 + 333;
    for (std::uint64_t at = 0; at < seen.size(); at += piece) {
      // The last piece is cut to what is left of the card.
      const std::size_t n = std::min<std::uint64_t>(piece, seen.size() - at);
      if (!(*source)->read_exact_at(at, std::span(seen).subspan(at, n)).ok()) return 94;
    }
    if (seen != image) return 95;
    // The path is gone once the app is in, so nobody else gets to the disk.
    if (connect_helper(socket(), reader).ok()) return 96;
    return 0;
  });
  // The reader's parent pid is the app child, so only that process, running as the test user, may
  // connect.
  Reader reader(args(app), error_file());
  ASSERT_GT(reader.pid(), 0);
  const pid_t reader_pid = reader.pid();
  ASSERT_EQ(::write(handoff[1], &reader_pid, sizeof reader_pid),
            static_cast<ssize_t>(sizeof reader_pid));
  ::close(handoff[0]);
  ::close(handoff[1]);
  // 0 from the app means every step passed. The reader must then exit 0 with no error output and
  // remove its socket path; symlink_status also catches a leftover link.
  EXPECT_EQ(reap(app), 0);
  EXPECT_EQ(reader.wait(), 0) << reader.errors();
  EXPECT_EQ(reader.errors(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
}

TEST_F(PrivilegedReader, RefusesAClientOfAnotherUserOrAnotherProcess) {
  // Root itself, another user: refused although root may connect to any socket.
  {
    // The parent pid is the test process itself, running as root while --uid names the test user.
    // The connection is refused on the user alone, and the reader then exits with status 1.
    Reader reader(args(::getpid()), error_file());
    EXPECT_FALSE(connect_when_ready(socket(), reader.pid()).ok());
    EXPECT_EQ(reader.wait(), 1);
    EXPECT_EQ(reader.errors(), "tsn-helper: connection from a different user refused\n");
  }
  // The right user, but not the process that asked for the reader.
  {
    Reader reader(args(::getpid()), error_file());
    // The child returns the connection's success, so a refused connection exits 0. The test user
    // matches, but this child is not the parent pid given.
    const pid_t other = as_user([&] { return connect_when_ready(socket(), reader.pid()).ok(); });
    EXPECT_EQ(reap(other), 0);
    EXPECT_EQ(reader.wait(), 1);
    EXPECT_EQ(reader.errors(), "tsn-helper: connection from another process refused\n");
  }
}

TEST_F(PrivilegedReader, RefusesASocketFolderOrPathTheUserDoesNotSolelyHold) {
  // A file owned by root. After all the cases, its content, mode and owner must be unchanged,
  // though one case links the socket path to it.
  const fs::path target = dir_->path() / "target";
  std::ofstream(target) << "root's file";
  const fs::perms made_with = fs::status(target).permissions();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const std::string not_private = "socket folder must be a private directory owned by the user";
  const Case cases[] = {
      {"group may enter", [] { fs::permissions(folder(), fs::perms(0750)); }, not_private},
      {"others may read", [] { fs::permissions(folder(), fs::perms(0704)); }, not_private},
      {"owned by root", [] { ASSERT_EQ(::chown(folder().c_str(), 0, 0), 0); }, not_private},
      {"a link in place of the folder",
       [] {
         fs::remove_all(folder());
         fs::create_directory_symlink("/tmp", folder());
       },
       not_private},
      {"no folder", [] { fs::remove_all(folder()); },
       "socket folder: No such file or directory (os error 2)"},
      {"a link at the socket path", [&] { fs::create_symlink(target, socket()); },
       "socket path exists and is not a socket"},
      {"a file at the socket path", [] { std::ofstream(socket()) << "x"; },
       "socket path exists and is not a socket"},
  };
  for (const Case& c : cases) {
    // Each case's arrange step changes the folder, so TearDown and SetUp make a fresh private
    // folder first.
    TearDown();
    SetUp();
    c.arrange();
    Reader reader(args(::getpid()), error_file());
    EXPECT_EQ(reader.wait(), 1) << c.what;
    EXPECT_EQ(reader.errors(), "tsn-helper: " + c.message + "\n") << c.what;
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's file");
  EXPECT_EQ(fs::status(target).permissions(), made_with);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// given[3] is the value after --socket. A bare name has an empty folder part, while "/" and ""
// have no folder at all.
TEST_F(PrivilegedReader, NamesWhyASocketPathHasNoUsableFolder) {
  struct Case {
    std::string socket;
    std::string message;
  };
  const Case cases[] = {
      // A bare name's folder is empty, and the system says why it cannot be looked up.
      {"reader.sock", "socket folder: No such file or directory (os error 2)"},
      {"/", "socket path has no folder"},
      {"", "socket path has no folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> given = args(::getpid());
    given[3] = c.socket;
    Reader reader(given, error_file());
    EXPECT_EQ(reader.wait(), 1) << c.socket;
    EXPECT_EQ(reader.errors(), "tsn-helper: " + c.message + "\n") << c.socket;
  }
}

TEST_F(PrivilegedReader, ExitsWhenItsParentIsGone) {
  // The app only waits for a signal. It stays alive as the reader's parent until the test kills
  // it.
  const pid_t app = as_user([] {
    ::pause();
    return 0;
  });
  Reader reader(args(app), error_file());
  // Waits for the socket to appear, or for the reader to end early, whose errors then explain the
  // failed assertion.
  testing::eventually(
      [&] { return fs::exists(fs::symlink_status(socket())) || testing::has_ended(reader.pid()); },
      20ms);
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(socket()))) << reader.errors();
  ::kill(app, SIGKILL);
  reap(app);
  // With its parent gone, the reader exits 0 and removes its socket.
  EXPECT_EQ(reader.wait(), 0) << reader.errors();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
}

TEST_F(PrivilegedReader, RefusesAPartitionOrANodeThatIsNotADisk) {
  // The first partition's name on the loop device, for example /dev/loop3p1 for /dev/loop3.
  const std::string partition = *device_ + "p1";
  Reader reader(args(::getpid(), partition), error_file());
  EXPECT_EQ(reader.wait(), 1);
  EXPECT_EQ(reader.errors(), "tsn-helper: " + partition + " is not a whole raw disk\n");
}

}  // namespace
}  // namespace tsn
