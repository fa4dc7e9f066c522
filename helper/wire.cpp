/*
 * Serves a disk-like Source over a connected stream socket. serve_requests loops: receive_request
 * joins exactly 13 request bytes, decode_request unpacks them, and each request is answered by
 * send_reply as a 5-byte header followed by its payload, both written by send_all. Size is
 * answered with the Source's size; Read is answered with up to kMaxReply bytes from one buffer
 * reused across the connection. An unknown kind or a failed read gets a status-1 reply carrying
 * text, and the loop continues. A clean close by the client ends the loop as success; a receive or
 * send error ends it as failure.
 */
#include "helper/wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "helper/internal/unix_socket.h"

namespace tsn {
namespace {

// Writes the low width bytes of value, lowest first; for example, 0x0102 at width 4 gives 02 01 00
// 00, and any bytes above width are dropped.
void put_le(std::uint8_t* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// True with a whole request, false when the client closed first (also mid-request).
Result<bool> receive_request(int fd, std::array<std::uint8_t, kRequestSize>& out) {
  std::size_t have = 0;
  while (have < out.size()) {
    // recv may return part of a request, so have accumulates until all 13 bytes are in.
    const ssize_t n = ::recv(fd, out.data() + have, out.size() - have, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

Status send_reply(int fd, std::uint8_t status, std::span<const std::uint8_t> payload) {
  // The header goes out first; if it fails, no payload is sent.
  const auto header = encode_reply_header({status, static_cast<std::uint32_t>(payload.size())});
  if (Status sent = send_all(fd, header); !sent) return sent;
  return send_all(fd, payload);
}

Status send_error(int fd, std::string_view text) {
  // The text goes out without a terminating zero; the header's length bounds it.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return send_reply(fd, 1, {bytes, text.size()});
}

Status serve_read(int fd, const Source& source, const ReaderRequest& request,
                  std::vector<std::uint8_t>& buffer) {
  std::size_t count = 0;
  // A zero length, or an offset at or past the end, gives an empty success reply. A 20 MiB request
  // is cut to 16 MiB, and read_at may return fewer bytes, so count is what was actually read.
  if (request.length != 0 && request.offset < source.size()) {
    const std::size_t ask = std::min<std::uint32_t>(request.length, kMaxReply);
    Result<std::size_t> read = source.read_at(request.offset, {buffer.data(), ask});
    // Nothing of a failed read is sent: the client gets the system's text and may ask again.
    if (!read) return send_error(fd, read.error().text());
    count = *read;
  }
  return send_reply(fd, 0, {buffer.data(), count});
}

}  // namespace

Status send_all(int fd, std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error. A short send is resumed past the bytes
    // already written.
    const ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::array<std::uint8_t, kRequestSize> encode_request(const ReaderRequest& request) {
  std::array<std::uint8_t, kRequestSize> out{};
  out[0] = request.kind;
  // Byte 0 is kind, bytes 1 to 8 are offset, and bytes 9 to 12 are length, giving 13 in all.
  put_le(out.data() + 1, request.offset, 8);
  put_le(out.data() + 9, request.length, 4);
  return out;
}

ReaderRequest decode_request(const std::array<std::uint8_t, kRequestSize>& bytes) {
  return {bytes[0], le64(bytes, 1), le32(bytes, 9)};
}

std::array<std::uint8_t, kReplyHeaderSize> encode_reply_header(const ReaderReplyHeader& header) {
  std::array<std::uint8_t, kReplyHeaderSize> out{};
  out[0] = header.status;
  // Byte 0 is status and bytes 1 to 4 are length, giving 5 in all.
  put_le(out.data() + 1, header.length, 4);
  return out;
}

ReaderReplyHeader decode_reply_header(const std::array<std::uint8_t, kReplyHeaderSize>& bytes) {
  return {bytes[0], le32(bytes, 1)};
}

Status serve_requests(int connection, const Source& source) {
  // One buffer for the whole connection: a scan asks for thousands of reads.
  std::vector<std::uint8_t> buffer(kMaxReply);
  std::array<std::uint8_t, kRequestSize> raw{};
  for (;;) {
    Result<bool> received = receive_request(connection, raw);
    if (!received) return received.error();
    // False means the client closed, which counts as success.
    if (!*received) return {};
    const ReaderRequest request = decode_request(raw);
    Status answered;
    if (request.kind == static_cast<std::uint8_t>(RequestKind::Size)) {
      std::array<std::uint8_t, 8> size{};
      put_le(size.data(), source.size(), 8);
      answered = send_reply(connection, 0, size);
    } else if (request.kind == static_cast<std::uint8_t>(RequestKind::Read)) {
      answered = serve_read(connection, source, request, buffer);
    } else {
      answered = send_error(connection, "unknown request");
    }
    // Error replies keep the loop going; only a failed send stops it.
    if (!answered) return answered;
  }
}

}  // namespace tsn
