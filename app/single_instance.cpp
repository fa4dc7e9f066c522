#include "app/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

namespace tsn {
namespace {

constexpr char kAck = 'k';
constexpr std::size_t kMaxMessage = 1 << 20;
// A second start writes its one line at once; this is ample even on a loaded machine.
constexpr auto kReadDeadline = std::chrono::seconds(2);

socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A leading NUL makes the name abstract: nothing in the file system to clean up.
  const std::size_t len = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// Waits at most timeout_ms for the descriptor; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// SO_PEERCRED holds the credentials the peer had when it connected or began to listen.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 &&
         cred.uid == ::geteuid();
}

enum class HandOver { Done, Unanswered, Stranger };

HandOver hand_over(const std::string& name, const std::vector<std::string>& args,
                   const std::string& cwd, const std::string& activation_token) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::Unanswered;
  sockaddr_un addr;
  socklen_t len = abstract_address(name, addr);
  HandOver result = HandOver::Unanswered;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (!peer_is_this_user(fd)) {
      // Someone else holds our name: they get nothing, and this start runs on its own.
      result = HandOver::Stranger;
    } else {
      nlohmann::json message = {{"args", args}, {"cwd", cwd}, {"token", activation_token}};
      bool ok = send_all(
          fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      ok = ok && wait_for(fd, POLLIN, 5000) && ::recv(fd, &ack, 1, 0) == 1 && ack == kAck;
      if (ok) result = HandOver::Done;
    }
  }
  ::close(fd);
  return result;
}

// Reads the peer's one line, until the deadline, the size cap or the line end.
std::optional<std::string> read_line(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
  std::string data;
  char buf[4096];
  while (data.size() < kMaxMessage && data.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !wait_for(fd, POLLIN, static_cast<int>(left))) break;
    const std::size_t room = std::min(sizeof buf, kMaxMessage - data.size());
    ssize_t n = ::recv(fd, buf, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = data.find('\n');
  if (end == std::string::npos) return std::nullopt;
  data.resize(end);
  return data;
}

SecondStart parse_second_start(const std::string& line) {
  SecondStart start;
  auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return start;
  if (auto it = message.find("args"); it != message.end() && it->is_array()) {
    for (const auto& arg : *it) {
      if (arg.is_string()) start.args.push_back(arg.get<std::string>());
    }
  }
  if (auto it = message.find("cwd"); it != message.end() && it->is_string()) {
    start.cwd = it->get<std::string>();
  }
  if (auto it = message.find("token"); it != message.end() && it->is_string()) {
    start.activation_token = it->get<std::string>();
  }
  return start;
}

}  // namespace

std::string instance_socket_name(std::string_view identifier, std::string_view user,
                                 const std::filesystem::path& data_dir) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  const std::string folder = data_dir.string();
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(folder.data()), folder.size());
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  // Abstract names have room for 107 bytes; the user name is cut to keep the rest whole.
  return fmt::format("{}.{}.{}", identifier, user.substr(0, 48), hex);
}

SingleInstance SingleInstance::claim(const std::string& name, const std::vector<std::string>& args,
                                     const std::string& cwd, const std::string& activation_token) {
  // A first start that is just going away refuses the hand-over; try to take its place then.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SingleInstance(Role::Failed, -1);
    sockaddr_un addr;
    socklen_t len = abstract_address(name, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0) {
      return SingleInstance(Role::First, fd);
    }
    const int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return SingleInstance(Role::Failed, -1);
    switch (hand_over(name, args, cwd, activation_token)) {
      case HandOver::Done:
        return SingleInstance(Role::Handed, -1);
      case HandOver::Stranger:
        return SingleInstance(Role::Failed, -1);
      case HandOver::Unanswered:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return SingleInstance(Role::Failed, -1);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_), fd_(other.fd_) {
  other.fd_ = -1;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<SecondStart> SingleInstance::accept_one() {
  if (fd_ < 0) return std::nullopt;
  int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return std::nullopt;
  // Abstract sockets carry no file permissions: only a start by this same user is heard, and
  // only a whole line in good time.
  std::optional<std::string> line;
  if (peer_is_this_user(client)) line = read_line(client);
  if (!line) {
    ::close(client);
    return std::nullopt;
  }
  SecondStart start = parse_second_start(*line);
  (void)send_all(client, std::string(1, kAck));
  ::close(client);
  return start;
}

}  // namespace tsn
