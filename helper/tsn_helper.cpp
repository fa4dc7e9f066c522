// tsn-helper: started as root by the app (through the system's password prompt) when the user
// may not open a whole disk. It opens that disk read-only, gives up root at once, offers the
// disk on a socket in the user's private folder and serves one connection of the app.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "engine/source.h"
#include "helper/internal/unix_socket.h"
#include "helper/reader.h"
#include "helper/wire.h"
#include "platform/drives.h"

namespace tsn {
namespace {

using Step = TextResult<void>;

constexpr std::chrono::seconds kConnectWait{120};

Step check_device_path(const std::string& device) {
  constexpr std::string_view kDev = "/dev/";
  const std::string_view path(device);
  if (!path.starts_with(kDev) || !is_raw_disk_path(path.substr(kDev.size()))) {
    return Step::failure(fmt::format("{} is not a whole raw disk", device));
  }
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) return Step::failure(os_error_text(errno));
  if (!S_ISBLK(st.st_mode)) return Step::failure("not a disk device");
  return {};
}

TextResult<std::shared_ptr<FileSource>> open_device(const std::string& device) {
  using R = TextResult<std::shared_ptr<FileSource>>;
  Result<std::shared_ptr<FileSource>> opened = open_file_source(device);
  if (!opened) return R::failure(fmt::format("open {}: {}", device, opened.error().text()));
  // Looked at again on the descriptor: the node may have been swapped since the first look.
  struct stat st;
  if (::fstat((*opened)->descriptor(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return R::failure("not a disk device");
  }
  return *opened;
}

// Root is needed only to open the disk. Everything after, the socket in the user's folder
// above all, is done as the user, so no path the user controls is ever touched as root.
Step become_user(uid_t uid) {
  if (::geteuid() != 0) {
    // Run by hand by the user itself: there is nothing to give up.
    if (::getuid() == uid && ::geteuid() == uid) return {};
    return Step::failure(fmt::format("cannot act as user {}", uid));
  }
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Step::failure(fmt::format("user {} is unknown", uid));
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(found->pw_gid) != 0 || ::setuid(uid) != 0) {
    return Step::failure(fmt::format("cannot act as user {}: {}", uid, os_error_text(errno)));
  }
  if (uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0 || ::getegid() != found->pw_gid)) {
    return Step::failure(fmt::format("cannot act as user {}", uid));
  }
  return {};
}

Step check_socket_folder(const std::string& socket, uid_t uid) {
  const std::filesystem::path path(socket);
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty folder, which the lookup below refuses with the system's own
  // reason; only a path that is nothing but a root has no folder at all.
  if (!path.has_filename()) return Step::failure("socket path has no folder");
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    return Step::failure(fmt::format("socket folder: {}", os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != uid) {
    return Step::failure("socket folder must be a private directory owned by the user");
  }
  return {};
}

Step clear_socket_path(const std::string& socket) {
  struct stat st;
  if (::lstat(socket.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return Step::failure("socket path exists and is not a socket");
  if (::unlink(socket.c_str()) != 0) return Step::failure(os_error_text(errno));
  return {};
}

TextResult<int> listen_at(const std::string& socket) {
  using R = TextResult<int>;
  Result<sockaddr_un> address = unix_address(socket);
  if (!address) return R::failure(address.error().text());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return R::failure(os_error_text(errno));
  // Made private as it is made: nothing is changed on the path afterwards.
  const mode_t old_mask = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  const int bind_error = errno;
  ::umask(old_mask);
  if (!bound || ::listen(fd, SOMAXCONN) != 0) {
    const int err = bound ? errno : bind_error;
    ::close(fd);
    return R::failure(os_error_text(err));
  }
  return fd;
}

// The app may die without closing its end (killed, crashed); the reader must not outlive it.
void watch_parent(std::string socket, pid_t parent_pid) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (::kill(parent_pid, 0) != 0 && errno == ESRCH) {
      ::unlink(socket.c_str());
      ::_exit(0);
    }
  }
}

TextResult<int> accept_one(int listener, const std::string& socket) {
  using R = TextResult<int>;
  const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return R::failure(os_error_text(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      ::unlink(socket.c_str());
      return R::failure("the app did not connect");
    }
    pollfd waiting{listener, POLLIN, 0};
    ::poll(&waiting, 1, 50);
  }
}

// Only the app that started the reader may read the disk: its user, and its very process,
// so another program of the same user cannot take the disk over.
Step check_peer(int connection, const ReaderArgs& args) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != args.uid) {
    return Step::failure("connection from a different user refused");
  }
  if (peer.pid != args.parent_pid) return Step::failure("connection from another process refused");
  return {};
}

Step serve(Fd& listener, const ReaderArgs& args, const Source& disk) {
  TextResult<int> accepted = accept_one(listener.get(), args.socket);
  if (!accepted) return Step::failure(accepted.error());
  const Fd connection(*accepted);
  // One connection per run: whatever else queued up is dropped with the listener.
  listener.reset();
  // Nobody else connects after the app: the path is gone once it is in.
  ::unlink(args.socket.c_str());
  const int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Step::failure(os_error_text(errno));
  }
  if (Step peer = check_peer(connection.get(), args); !peer) return peer;
  if (Status served = serve_requests(connection.get(), disk); !served) {
    return Step::failure(served.error().text());
  }
  return {};
}

Step run(const ReaderArgs& args) {
  if (Step device = check_device_path(args.device); !device) return device;
  TextResult<std::shared_ptr<FileSource>> disk = open_device(args.device);
  if (!disk) return Step::failure(disk.error());
  if (Step user = become_user(args.uid); !user) return user;
  if (Step folder = check_socket_folder(args.socket, args.uid); !folder) return folder;
  if (Step cleared = clear_socket_path(args.socket); !cleared) return cleared;
  TextResult<int> listening = listen_at(args.socket);
  if (!listening) return Step::failure(listening.error());
  Fd listener(*listening);
  std::thread(watch_parent, args.socket, args.parent_pid).detach();
  return serve(listener, args, **disk);
}

void report_error(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kReaderProgram.data(), message.c_str());
}

}  // namespace
}  // namespace tsn

int main(int argc, char** argv) {
  // A send to a closed connection must come back as an error, not end the reader.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tsn::TextResult<tsn::ReaderArgs> parsed = tsn::parse_reader_args(args);
  if (!parsed) {
    tsn::report_error(parsed.error());
    return 1;
  }
  const char* pkexec_uid = std::getenv("PKEXEC_UID");
  tsn::TextResult<uid_t> user = tsn::reader_user(
      *parsed, pkexec_uid ? std::optional<std::string_view>(pkexec_uid) : std::nullopt);
  if (!user) {
    tsn::report_error(user.error());
    return 1;
  }
  parsed->uid = *user;
  if (tsn::Step done = tsn::run(*parsed); !done) {
    tsn::report_error(done.error());
    return 1;
  }
  return 0;
}
