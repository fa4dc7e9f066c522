/*
 * Fuzz entry points for the two ends of the reader's connection, both run over a socket pair whose
 * sockets time out after five seconds so that a hung end aborts instead of stalling the fuzzer.
 * serve_one runs serve_requests over a PatternDisk on one end and sends the input as the app's
 * requests from another thread. It collects every reply until the loop shuts its end, then
 * rebuilds each reply the requests are owed and compares them. client_one plays the reader
 * instead: it sends the input as replies while the real client connects and reads in
 * read_like_a_scan's pattern.
 */
#include "helper/fuzz/entries.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "helper/client.h"
#include "helper/internal/unix_socket.h"
#include "helper/wire.h"

namespace tsn::fuzz {
namespace {

// The disk that serve_one serves, and the stretch of it whose reads fail.
constexpr std::uint64_t kServedDiskSize = 64 * 1024;
// Only a read's start offset is tested against this range, and kBadTo is exclusive: starts from
// 40960 to 45055 fail.
constexpr std::uint64_t kBadFrom = 40 * 1024;
constexpr std::uint64_t kBadTo = 44 * 1024;

// Either end waiting this long for a peer that has already said everything is stuck.
constexpr timeval kStuck{5, 0};

// Aborting makes the fuzzer keep this input as a crash; the text tells which check failed.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Owns both ends and closes each one still non-negative, so a holder that takes an fd sets it to
// -1 first; copying is deleted so that no fd is closed twice.
struct SocketPair {
  int app = -1;
  int reader = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fault("no socket pair");
    app = fds[0];
    reader = fds[1];
    // With these timeouts, a blocking send or recv that waits over five seconds fails with EAGAIN
    // or EWOULDBLOCK, which timed_out recognises.
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kStuck, sizeof kStuck);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kStuck, sizeof kStuck);
    }
  }
  ~SocketPair() {
    if (app >= 0) ::close(app);
    if (reader >= 0) ::close(reader);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Both codes are tested because a platform may give them different values.
bool timed_out(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// Everything the peer sends until it stops sending.
Bytes receive_all(int fd) {
  Bytes out;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    // Zero means the peer shut its writing side, so everything it will send has arrived.
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error returns what arrived so far, and check_replies then judges that.
      if (timed_out(errno)) fault("the reader stopped answering without closing");
      return out;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
}

// The one reply the loop owes a request, as wire.h describes it; error texts are not compared.
struct Owed {
  // 0 is success; for any other status the payload is error text and is not compared.
  std::uint8_t status = 0;
  Bytes payload;
};

// Size is answered with eight little-endian bytes: a 65536-byte disk gives 00 00 01 00 00 00 00
// 00. A kind that is neither Size nor Read owes an error.
Owed expected_reply(const ReaderRequest& request, const Source& disk) {
  if (request.kind == static_cast<std::uint8_t>(RequestKind::Size)) {
    Bytes size(8);
    for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(disk.size() >> (8 * i));
    return {0, size};
  }
  if (request.kind != static_cast<std::uint8_t>(RequestKind::Read)) return {1, {}};
  // This comes before the bad-sector test, so a zero-length read at 40 KiB succeeds empty rather
  // than failing.
  if (request.length == 0 || request.offset >= disk.size()) return {0, {}};
  if (PatternDisk::is_bad(request.offset)) return {1, {}};
  // A 4096-byte read at 65000 on the served disk yields 536 bytes; kMaxReply caps very long
  // requests.
  const std::uint64_t count =
      std::min<std::uint64_t>({request.length, kMaxReply, disk.size() - request.offset});
  Bytes payload(count);
  for (std::uint64_t i = 0; i < count; ++i) payload[i] = PatternDisk::byte_at(request.offset + i);
  return {0, payload};
}

// One reply for every whole request, in order, and nothing more.
void check_replies(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> replies,
                   const Source& disk) {
  std::size_t at = 0;
  // Only whole requests owe a reply; a trailing partial request is ignored.
  for (; sent.size() >= kRequestSize; sent = sent.subspan(kRequestSize)) {
    std::array<std::uint8_t, kRequestSize> raw{};
    std::copy_n(sent.begin(), kRequestSize, raw.begin());
    const Owed want = expected_reply(decode_request(raw), disk);
    // at never exceeds replies.size() here, because every advance was checked first, so the
    // subtraction cannot wrap.
    if (replies.size() - at < kReplyHeaderSize) fault("a request went unanswered");
    std::array<std::uint8_t, kReplyHeaderSize> head{};
    std::copy_n(replies.begin() + static_cast<std::ptrdiff_t>(at), kReplyHeaderSize, head.begin());
    const ReaderReplyHeader header = decode_reply_header(head);
    at += kReplyHeaderSize;
    if (header.status != want.status) fault("a reply has the wrong status");
    // The announced length is checked before subspan so that a lying header cannot reach past the
    // buffer.
    if (replies.size() - at < header.length) fault("a reply is cut short");
    const auto payload = replies.subspan(at, header.length);
    at += header.length;
    if (want.status == 0 &&
        !std::equal(payload.begin(), payload.end(), want.payload.begin(), want.payload.end())) {
      fault("a reply holds the wrong bytes");
    }
  }
  // Bytes left after the last owed reply are a reply to nothing.
  if (at != replies.size()) fault("the reader sent more than its replies");
}

}  // namespace

Result<std::size_t> PatternDisk::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  // Follows the same order as expected_reply: an empty buffer or a start at or past the end gives
  // zero bytes before the bad range is tested.
  if (offset >= size_ || buf.empty()) return std::size_t{0};
  if (is_bad(offset)) return IoError::from_errno(EIO);
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - offset));
  for (std::size_t i = 0; i < count; ++i) buf[i] = byte_at(offset + i);
  return count;
}

// Truncated to eight bits: offset 300 gives 2101, i.e. 53. The offset / 251 term stops the pattern
// repeating every 256 bytes (offset 256 gives 1, not 0), so a misplaced piece shows.
std::uint8_t PatternDisk::byte_at(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + offset / 251);
}

bool PatternDisk::is_bad(std::uint64_t offset) {
  return offset >= kBadFrom && offset < kBadTo;
}

Status read_like_a_scan(const Source& disk, std::size_t reads) {
  // Sector-sized, cluster-sized and odd lengths, at offsets that wander over the whole disk.
  static constexpr std::size_t kLengths[] = {4096, 1, 8192, 512, 13};
  Bytes buffer(8192);
  // An empty disk gets no reads at all.
  for (std::size_t i = 0; i < reads && disk.size() != 0; ++i) {
    // On a 65536-byte disk, read 1 starts at 40961, inside the bad stretch, and read 2 at 81922 %
    // 65536 = 16386.
    const std::uint64_t offset = (i * 40'961) % disk.size();
    const std::size_t length = kLengths[i % std::size(kLengths)];
    Result<std::size_t> got = disk.read_at(offset, {buffer.data(), length});
    if (got) {
      // The buffer is as long as the longest length, so a reply claiming more breaks the protocol.
      if (*got > length) return IoError::other("more bytes than asked for");
      continue;
    }
    // An error reply leaves the connection usable; an ended connection does not.
    if (got.error().is_end_of_data() || got.error().os_error() != 0) return got.error();
  }
  return {};
}

void serve_one(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> sent(data, size);
  const PatternDisk disk(kServedDiskSize);
  SocketPair pair;
  Status served;
  // Shutting the write side after the loop ends is what lets receive_all see zero and return.
  std::thread serving([&] {
    served = serve_requests(pair.reader, disk);
    ::shutdown(pair.reader, SHUT_WR);
  });
  // Sending runs beside the receiving below, since replies left unread could fill the socket and
  // leave both the loop and this sender blocked.
  std::thread sending([&] {
    (void)send_all(pair.app, sent);
    ::shutdown(pair.app, SHUT_WR);
  });
  const Bytes replies = receive_all(pair.app);
  sending.join();
  serving.join();
  // Any failure of the loop is a fault here; a timeout means it waited on an app that had already
  // shut its end.
  if (!served) {
    if (timed_out(served.error().os_error())) fault("the reader kept waiting for a closed app");
    fault("the request loop failed on a healthy connection");
  }
  check_replies(sent, replies, disk);
}

void client_one(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> replies(data, size);
  SocketPair pair;
  // After its replies the thread drains the app's requests until the app's end closes, so the
  // client's writes are never left unread.
  std::thread answering([&] {
    (void)send_all(pair.reader, replies);
    ::shutdown(pair.reader, SHUT_WR);
    (void)receive_all(pair.reader);
  });
  Status ended;
  {
    // std::exchange hands the fd to the stream and leaves -1, so SocketPair's destructor does not
    // close it too.
    const int app = std::exchange(pair.app, -1);
    auto source = connect_helper(std::make_unique<SocketStream>(app));
    // The number of reads is bounded by the input's length, so each run ends.
    if (source) ended = read_like_a_scan(**source, size);
  }
  answering.join();
  // Errors from malformed replies are the expected outcome; only a timeout, a client waiting on a
  // reader that had closed, is a fault.
  if (!ended && timed_out(ended.error().os_error()))
    fault("the app kept waiting for a closed reader");
}

}  // namespace tsn::fuzz
