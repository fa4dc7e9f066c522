/*
 * Implements the app's side of the reader's protocol over a Unix stream socket. connect_helper
 * builds the socket address, connects, and checks through SO_PEERCRED that the peer is the
 * expected pid. It then sends a Size request and wraps the stream in a HelperSource holding the
 * size from the reply. Each read_at sends one Read request through helper_request while holding
 * the source's mutex. helper_request writes the encoded request, reads a fixed-size header, then
 * reads exactly the payload length the header announces.
 */
#include "helper/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "base/text.h"
#include "helper/internal/unix_socket.h"

namespace tsn {

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An embedded NUL would cut short the path the kernel sees, so it is rejected.
  if (path.find('\0') != std::string::npos) return IoError::from_errno(EINVAL);
  // The size must be strictly below sun_path's capacity, so the zero-initialised address keeps a
  // terminating NUL.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return IoError::from_errno(ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

SocketStream::~SocketStream() {
  ::close(fd_);
}

Status SocketStream::read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    // recv may return fewer bytes than asked; the span is advanced and the loop continues, and a
    // call interrupted by a signal is retried.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) return IoError::end_of_data();
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status SocketStream::write_all(std::span<const std::uint8_t> buf) {
  return send_all(fd_, buf);
}

Status helper_request(HelperStream& stream, RequestKind kind, std::uint64_t offset,
                      std::uint32_t length, Bytes& reply) {
  const auto request = encode_request({static_cast<std::uint8_t>(kind), offset, length});
  if (Status sent = stream.write_all(request); !sent) return sent;
  std::array<std::uint8_t, kReplyHeaderSize> raw{};
  if (Status got = stream.read_exact(raw); !got) return got;
  const ReaderReplyHeader header = decode_reply_header(raw);
  // Never allocate what a confused peer announces; the payload is left unread.
  if (header.length > kMaxReply) {
    return IoError::other("helper sent an oversized reply", IoErrorKind::InvalidInput);
  }
  // The payload is read even for an error reply, so the stream stays aligned for the next request.
  reply.resize(header.length);
  if (Status got = stream.read_exact(reply); !got) return got;
  if (header.status != 0) {
    return IoError::other(
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size())));
  }
  return {};
}

Result<std::size_t> HelperSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  // An offset at or past the end, or an empty buffer, returns 0 without sending a request.
  if (offset >= size_ || buf.empty()) return std::size_t{0};
  // The request is capped by the buffer, the bytes left and kMaxReply: size 100, offset 90 and a
  // 4096-byte buffer ask for 10.
  const auto ask = static_cast<std::uint32_t>(
      std::min<std::uint64_t>({buf.size(), size_ - offset, std::uint64_t{kMaxReply}}));
  Bytes reply;
  reply.reserve(ask);
  std::lock_guard<std::mutex> held(lock_);
  if (Status got = helper_request(*stream_, RequestKind::Read, offset, ask, reply); !got) {
    return got.error();
  }
  // The reply may be shorter than what was asked, so only the bytes that arrived are copied and
  // counted.
  const std::size_t count = std::min(buf.size(), reply.size());
  std::copy_n(reply.begin(), count, buf.begin());
  return count;
}

Result<std::shared_ptr<HelperSource>> connect_helper(std::unique_ptr<HelperStream> stream) {
  Bytes reply;
  if (Status got = helper_request(*stream, RequestKind::Size, 0, 0, reply); !got) {
    return got.error();
  }
  // A size reply must carry at least eight bytes, which are read as the disk's size.
  if (reply.size() < 8) return IoError::other("", IoErrorKind::InvalidInput);
  return std::make_shared<HelperSource>(std::move(stream), le64(reply, 0));
}

namespace {

// Only the reader this app launched may serve it: any other process of this user could have
// put a socket at the path and would then be fed nothing but lies about the disk.
Status check_server(int fd, pid_t expected_server_pid) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return IoError::from_errno(errno);
  }
  if (peer.pid != expected_server_pid) {
    return IoError::other("the disk reader is not the process that was started",
                          IoErrorKind::PermissionDenied);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<HelperSource>> connect_helper(const std::string& socket_path,
                                                     pid_t expected_server_pid) {
  Result<sockaddr_un> address = unix_address(socket_path);
  if (!address) return address.error();
  // SOCK_CLOEXEC keeps the descriptor from passing into programs this process executes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IoError::from_errno(errno);
  // The stream owns fd from here, so each error return below closes it through the destructor.
  auto stream = std::make_unique<SocketStream>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return IoError::from_errno(errno);
  }
  if (Status server = check_server(fd, expected_server_pid); !server) return server.error();
  return connect_helper(std::move(stream));
}

}  // namespace tsn
