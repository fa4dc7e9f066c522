// A confined process can open what it was left and nothing else. The confinement cannot be
// undone, so each case runs in a child of its own.
#include "platform/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tests/machine_fixture.h"

namespace tsn {
namespace {

using test::FakeMachineRoot;

bool can_open(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Runs the check in a child confined as given; its answer, or Unavailable when the kernel
// offers no confinement.
std::optional<bool> in_confined_child(const std::vector<std::string>& read,
                                      const std::vector<std::string>& write,
                                      const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const Confinement c = confine_to_files(read, write);
    if (c == Confinement::Unavailable) ::_exit(2);
    ::_exit(c == Confinement::Applied && check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

TEST(ConfineToFiles, OnlyTheListedFilesOpenAndOnlyAsListed) {
  FakeMachineRoot dir;
  dir.file("input.heic", "photo");
  dir.file("output.jpg", "");
  dir.file("other.txt", "someone else's");
  dir.file("folder/inside.txt", "kept");
  const auto input = dir.path() / "input.heic";
  const auto output = dir.path() / "output.jpg";
  const auto other = dir.path() / "other.txt";

  struct Case {
    const char* name;
    std::function<bool()> check;
  };
  const Case cases[] = {
      {"reads its input", [&] { return can_open(input, O_RDONLY); }},
      {"writes its output", [&] { return can_open(output, O_WRONLY | O_TRUNC); }},
      {"cannot read another file", [&] { return !can_open(other, O_RDONLY); }},
      {"cannot read its output", [&] { return !can_open(output, O_RDONLY); }},
      {"cannot write its input", [&] { return !can_open(input, O_WRONLY); }},
      {"cannot list the folder", [&] { return !can_open(dir.path(), O_RDONLY | O_DIRECTORY); }},
      {"cannot make a file",
       [&] { return !can_open(dir.path() / "new", O_WRONLY | O_CREAT | O_EXCL); }},
      {"cannot read system files", [&] { return !can_open("/etc/passwd", O_RDONLY); }},
      {"reads a listed folder's files",
       [&] { return can_open(dir.path() / "folder/inside.txt", O_RDONLY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto passed = in_confined_child({input.string(), (dir.path() / "folder").string()},
                                          {output.string()}, c.check);
    if (!passed) GTEST_SKIP() << "this kernel offers no file confinement";
    EXPECT_TRUE(*passed);
  }
}

TEST(ConfineToFiles, AMissingFileIsAFailureNotAnOpening) {
  FakeMachineRoot dir;
  const auto passed =
      in_confined_child({(dir.path() / "missing").string()}, {}, [] { return true; });
  if (!passed) GTEST_SKIP() << "this kernel offers no file confinement";
  EXPECT_FALSE(*passed);
}

// ---- what a decoder led astray might try ----------------------------------------------------

// Servers the probe aims at, in the test process: each would answer an unconfined probe.
class Listeners {
 public:
  explicit Listeners(const std::filesystem::path& folder) {
    abstract_.sun_family = AF_UNIX;
    const std::string name = "tsn-sandbox-test-" + std::to_string(::getpid());
    std::memcpy(abstract_.sun_path + 1, name.data(), name.size());
    abstract_size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listen_on(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&abstract_), abstract_size_);

    path_.sun_family = AF_UNIX;
    const std::string path = (folder / "bus").string();
    std::memcpy(path_.sun_path, path.data(), path.size());
    listen_on(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&path_), sizeof path_);

    tcp_ = loopback();
    listen_on(AF_INET, SOCK_STREAM, reinterpret_cast<sockaddr*>(&tcp_), sizeof tcp_);
    udp_ = loopback();
    listen_on(AF_INET, SOCK_DGRAM, reinterpret_cast<sockaddr*>(&udp_), sizeof udp_);
  }
  ~Listeners() {
    for (const int fd : fds_) ::close(fd);
  }
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  bool connect_abstract(int fd) const {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&abstract_), abstract_size_) == 0;
  }
  bool connect_path(int fd) const {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&path_), sizeof path_) == 0;
  }
  bool connect_tcp(int fd) const {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&tcp_), sizeof tcp_) == 0;
  }
  bool send_udp(int fd) const {
    return ::sendto(fd, "x", 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&udp_),
                    sizeof udp_) == 1;
  }

 private:
  static sockaddr_in loopback() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
  }
  // Binds, listens where the kind allows, and reads back the port the system chose.
  void listen_on(int family, int type, sockaddr* at, socklen_t size) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    ASSERT_EQ(::bind(fd, at, size), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(fd, 16), 0);
    }
    if (family == AF_INET) {
      ASSERT_EQ(::getsockname(fd, at, &size), 0);
    }
  }

  sockaddr_un abstract_{};
  socklen_t abstract_size_ = 0;
  sockaddr_un path_{};
  sockaddr_in tcp_{};
  sockaddr_in udp_{};
  std::vector<int> fds_;
};

// Sockets the probe made before it was confined, as a library may hold them.
struct Held {
  int stream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
};

enum class Confined { No, FilterOnly, AsDecoder };

std::atomic<bool> g_signalled{false};

// Runs the attempt in a child confined as given: whether it got through, or nothing when the
// child could not be confined or ended otherwise.
std::optional<bool> got_through(Confined how, const std::function<bool(const Held&)>& attempt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const Held held;
    if (held.stream < 0 || held.tcp < 0 || held.udp < 0) ::_exit(3);
    if (how == Confined::FilterOnly && !refuse_reaching_out()) ::_exit(3);
    if (how == Confined::AsDecoder && confine_decoder({}, {}) == Confinement::Failed) ::_exit(3);
    ::_exit(attempt(held) ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

bool made(int fd) {
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ran_child(pid_t pid) {
  if (pid < 0) return false;
  if (pid == 0) ::_exit(0);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid;
}

// A confined decoder reaches no socket, no other process and no program; it still runs its
// own threads and signals itself. Unconfined, the same attempts get through, so each refusal
// is the confinement's doing. The filter alone must do it too: a kernel whose file
// confinement has no network or signal rights leaves everything to it.
TEST(ConfineDecoder, ReachesNothingOutsideItselfYetRunsItsThreads) {
  FakeMachineRoot dir;
  const Listeners servers(dir.path());
  // Another process of the same user, there to be signalled and traced.
  struct Bystander {
    pid_t pid = ::fork();
    ~Bystander() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } other;
  if (other.pid == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(other.pid, 0);
  const pid_t bystander = other.pid;

  struct Attempt {
    const char* name;
    std::function<bool(const Held&)> attempt;
    bool unconfined_gets_through;  // a check of the probe itself, where this machine allows
  };
  const Attempt outward[] = {
      {"a Unix socket", [](const Held&) { return made(::socket(AF_UNIX, SOCK_STREAM, 0)); }, true},
      {"an internet socket", [](const Held&) { return made(::socket(AF_INET, SOCK_DGRAM, 0)); },
       true},
      {"an IPv6 socket", [](const Held&) { return made(::socket(AF_INET6, SOCK_STREAM, 0)); },
       false},
      {"a netlink socket",
       [](const Held&) { return made(::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE)); }, true},
      {"a socket pair",
       [](const Held&) {
         int pair[2];
         return ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
       },
       true},
      {"connect to an abstract socket",
       [&](const Held& h) { return servers.connect_abstract(h.stream); }, true},
      {"connect to a path socket", [&](const Held& h) { return servers.connect_path(h.stream); },
       true},
      {"connect to 127.0.0.1", [&](const Held& h) { return servers.connect_tcp(h.tcp); }, true},
      {"send to an address", [&](const Held& h) { return servers.send_udp(h.udp); }, true},
      {"trace another process",
       [&](const Held&) { return ::ptrace(PTRACE_ATTACH, bystander, nullptr, nullptr) == 0; },
       false},
      {"signal another process", [&](const Held&) { return ::kill(bystander, 0) == 0; }, true},
      {"signal a thread of another process",
       [&](const Held&) { return ::syscall(SYS_tgkill, bystander, bystander, 0) == 0; }, true},
      {"signal its process group", [](const Held&) { return ::kill(0, 0) == 0; }, true},
      {"fork", [](const Held&) { return ran_child(::fork()); }, true},
      {"start a program",
       [](const Held&) {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         pid_t pid = 0;
         return ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, nullptr) == 0 &&
                ran_child(pid);
       },
       true},
      {"become a program",
       [](const Held&) {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execv("/bin/true", argv);
         return false;
       },
       true},
      {"a ring that makes sockets by itself",
       [](const Held&) {
         io_uring_params params{};
         return made(static_cast<int>(::syscall(SYS_io_uring_setup, 1, &params)));
       },
       false},
  };
  const Attempt own[] = {
      {"a thread",
       [](const Held&) {
         bool ran = false;
         std::thread([&] { ran = true; }).join();
         return ran;
       },
       true},
      {"a signal to itself",
       [](const Held&) {
         std::signal(SIGUSR1, [](int) { g_signalled = true; });
         return std::raise(SIGUSR1) == 0 && g_signalled;
       },
       true},
      {"a signal to its own thread",
       [](const Held&) { return ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0) == 0; }, true},
  };

  for (const Attempt& a : outward) {
    SCOPED_TRACE(a.name);
    if (a.unconfined_gets_through) {
      EXPECT_EQ(got_through(Confined::No, a.attempt), true);
    }
    EXPECT_EQ(got_through(Confined::FilterOnly, a.attempt), false);
    EXPECT_EQ(got_through(Confined::AsDecoder, a.attempt), false);
  }
  for (const Attempt& a : own) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(got_through(Confined::FilterOnly, a.attempt), true);
    EXPECT_EQ(got_through(Confined::AsDecoder, a.attempt), true);
  }
}

// A decoder that gives up aborts as it always did: the signal to itself is delivered.
TEST(ConfineDecoder, AnAbortStillEndsTheProcess) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (confine_decoder({}, {}) == Confinement::Failed) ::_exit(3);
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

}  // namespace
}  // namespace tsn
