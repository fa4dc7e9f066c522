/*
 * Tests the single-instance handshake over abstract Unix sockets. The first start claims a name
 * tied to the user and the data folder and listens on it. A later start connects, hands over its
 * arguments, working folder and activation token, and reports itself as Handed. The first start
 * polls its fd and calls accept_one to take each hand-over. A peer that never completes its
 * message is dropped without blocking the next start. Ending the first start frees the name, and a
 * start facing a name held by another user reports Failed and sends nothing.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "testing/waits.h"

namespace tsn {
namespace {

// A poll's limit against a hang: the other side acts on its own time.
constexpr int kPollLimit = std::chrono::milliseconds(testing::kHangLimit).count();

// Puts the test name in the user slot and the process id in the folder, so tests and parallel runs
// never share a socket.
std::string unique_name(const char* test) {
  return instance_socket_name("app.tessarin.test", test, "/data/" + std::to_string(::getpid()));
}

// Makes an abstract address: memset leaves sun_path[0] zero and the name follows unterminated. The
// length therefore counts the header, that zero byte and the name exactly.
socklen_t address_of(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int connect_to(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  const socklen_t len = address_of(name, addr);
  // If connect fails, the fd is closed and -1 returned. If socket failed, fd is already -1.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for a connection on the first start's socket and takes it.
std::optional<SecondStart> next_start(SingleInstance& first) {
  pollfd p{first.fd(), POLLIN, 0};
  // A timeout or poll error gives nullopt. Otherwise accept_one decides whether a complete start
  // arrived.
  if (::poll(&p, 1, kPollLimit) <= 0) return std::nullopt;
  return first.accept_one();
}

TEST(SingleInstance, TheSecondStartHandsOverToTheFirst) {
  const std::string name = unique_name("handover");
  auto first = SingleInstance::claim(name, {"tessarin"}, "/");
  ASSERT_EQ(first.role(), SingleInstance::Role::First);
  ASSERT_GE(first.fd(), 0);
  // With no connection pending, accept_one returns nothing at once instead of waiting.
  EXPECT_FALSE(first.accept_one());  // nobody waiting

  // The second claim waits for the first to take it, so it runs on its own thread while this one
  // accepts.
  auto second = std::async(std::launch::async, [&] {
    return SingleInstance::claim(name, {"tessarin", "--x", "caf\u00e9"}, "/home/bob", "tok_42")
        .role();
  });
  const std::optional<SecondStart> start = next_start(first);
  ASSERT_TRUE(start);
  // Non-ASCII arguments arrive byte for byte.
  EXPECT_EQ(start->args, (std::vector<std::string>{"tessarin", "--x", "caf\u00e9"}));
  EXPECT_EQ(start->cwd, "/home/bob");
  EXPECT_EQ(start->activation_token, "tok_42");
  EXPECT_EQ(second.get(), SingleInstance::Role::Handed);
}

// A peer of this user that never finishes its line is dropped unanswered, whether it writes
// too slowly or too much, and the next second start is heard as usual.
TEST(SingleInstance, APeerThatNeverFinishesItsLineIsDropped) {
  struct Case {
    const char* name;
    std::function<void(int fd)> write;
  };
  const Case cases[] = {
      {"drips",
       [](int fd) {
         // Sends one byte every 100 ms for up to 20 s and never ends a line.
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while (std::chrono::steady_clock::now() < until && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
       }},
      {"floods",
       [](int fd) {
         const std::string chunk(64 * 1024, 'x');
         // Sends until a send fails, which happens once the connection is closed.
         while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = unique_name(c.name);
    auto first = SingleInstance::claim(name, {"tessarin"}, "/");
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
    const int peer = connect_to(name);
    ASSERT_GE(peer, 0);
    std::thread writer(c.write, peer);
    auto taken = std::async(std::launch::async, [&] { return next_start(first); });
    // accept_one must give up within the hang limit and return nothing for this peer.
    const bool answered = taken.wait_for(testing::kHangLimit) == std::future_status::ready;
    EXPECT_TRUE(answered);
    EXPECT_FALSE(taken.get());
    ::shutdown(peer, SHUT_RDWR);
    writer.join();
    ::close(peer);

    // A real start afterwards must still be heard, showing that the listener survived the bad
    // peer.
    auto second = std::async(std::launch::async, [&] {
      return SingleInstance::claim(name, {"tessarin", "again"}, "/").role();
    });
    auto start = next_start(first);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->args, (std::vector<std::string>{"tessarin", "again"}));
    EXPECT_EQ(second.get(), SingleInstance::Role::Handed);
  }
}

// Another local user can bind our abstract name before we do. A start must then neither hand
// that user its arguments nor exit: it runs on its own.
TEST(SingleInstance, ANameHeldByAnotherUserGetsNothing) {
  // Only root can switch to another user in the child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
  const std::string name = unique_name("squatter");
  // ready tells the parent that the child is listening. heard carries back how many bytes the
  // child read.
  int ready[2], heard[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(heard), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The squatter: listens under the name as "nobody", reads what it is sent and even
    // answers the way the real first start does.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    const socklen_t len = address_of(name, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0)
      ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    long got = 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollLimit) > 0) {
      int client = ::accept(fd, nullptr, nullptr);
      char buf[256];
      pollfd c{client, POLLIN, 0};
      // Until the start that connected gives up and closes its end.
      while (::poll(&c, 1, kPollLimit) > 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        got += n;
      }
      (void)!::send(client, "k", 1, MSG_NOSIGNAL);
      ::close(client);
    }
    (void)!::write(heard[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(heard[1]);
  char r = 0;
  const bool listening = ::read(ready[0], &r, 1) == 1;

  if (listening) {
    auto start = SingleInstance::claim(name, {"tessarin", "/home/bob/secret.img"}, "/home/bob");
    // The start neither hands over nor becomes First.
    EXPECT_EQ(start.role(), SingleInstance::Role::Failed);
  }
  long got = -1;
  const bool reported = ::read(heard[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(heard[0]);
  ASSERT_TRUE(listening && reported) << "the squatter ended with status " << status;
  // Zero bytes read: none of the arguments, including the file path, reached the other user.
  EXPECT_EQ(got, 0);
}

TEST(SingleInstance, TheNameIsFreeAgainWhenTheFirstEnds) {
  const std::string name = unique_name("release");
  {
    // The socket is released when first leaves this scope, so the next claim can bind the name
    // anew.
    auto first = SingleInstance::claim(name, {}, "/");
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
  }
  auto again = SingleInstance::claim(name, {}, "/");
  EXPECT_EQ(again.role(), SingleInstance::Role::First);
}

TEST(SingleInstance, NamesDifferByUserAndDataFolder) {
  const auto a = instance_socket_name("app.tessarin.desktop", "bob", "/home/bob/.local/share/x");
  EXPECT_EQ(a, instance_socket_name("app.tessarin.desktop", "bob", "/home/bob/.local/share/x"));
  EXPECT_NE(a, instance_socket_name("app.tessarin.desktop", "alice", "/home/bob/.local/share/x"));
  EXPECT_NE(a, instance_socket_name("app.tessarin.desktop", "bob", "/tmp/other"));
  // Only the part after "app.tessarin.desktop.bob." varies with the data folder.
  EXPECT_TRUE(a.starts_with("app.tessarin.desktop.bob."));
  // Even a 300-byte user name keeps the name within 106 bytes, so with its leading zero byte it
  // fits in sun_path.
  EXPECT_LE(instance_socket_name("app.tessarin.desktop", std::string(300, 'u'), "/").size(), 106u);
}

}  // namespace
}  // namespace tsn
