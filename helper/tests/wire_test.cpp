// The reader's request loop, driven byte by byte over a socket pair as the app drives it.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper/tests/test_bytes.h"
#include "helper/wire.h"

namespace tsn {
namespace {

using test::pattern;

// A disk whose every read fails as a failing card does.
class FailingDisk final : public Source {
 public:
  // 1 << 20 is 1048576 bytes. The size request still answers while every read fails.
  std::uint64_t size() const override { return 1 << 20; }
  Result<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) const override {
    return IoError::from_errno(EIO);
  }
};

struct Reply {
  std::uint8_t status = 0;
  Bytes payload;
};

// The app's end of a socket pair whose other end serve_requests serves.
class Served {
 public:
  // The disk is held by reference and must outlive this object. result_ gets serve_requests'
  // status once the thread returns.
  explicit Served(const Source& disk) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    app_ = fds[0];
    reader_ = fds[1];
    thread_ = std::thread([this, &disk] { result_ = serve_requests(reader_, disk); });
  }
  // The app end is closed first, so serve_requests sees end of input and returns; otherwise the
  // join would block.
  ~Served() {
    close_app();
    thread_.join();
    if (reader_ >= 0) ::close(reader_);
  }

  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  void send(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::send(app_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // A stream socket may deliver fewer bytes than asked, so this loops. It returns false on an
  // error or on end of stream.
  bool receive(std::span<std::uint8_t> out) {
    for (std::size_t have = 0; have < out.size();) {
      const ssize_t n = ::recv(app_, out.data() + have, out.size() - have, 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Status 255 marks a reply that was cut short, apart from the statuses 0 and 1 the reader sends.
  Reply ask(std::uint8_t kind, std::uint64_t offset, std::uint32_t length) {
    send(encode_request({kind, offset, length}));
    std::array<std::uint8_t, kReplyHeaderSize> raw{};
    Reply reply;
    if (!receive(raw)) return {255, {}};
    const ReaderReplyHeader header = decode_reply_header(raw);
    reply.status = header.status;
    reply.payload.resize(header.length);
    if (!receive(reply.payload)) return {255, {}};
    return reply;
  }
  // True only when the reader's end has closed with nothing left unread.
  bool nothing_more_sent() {
    std::uint8_t byte = 0;
    return ::recv(app_, &byte, 1, 0) == 0;
  }
  void close_app() {
    if (app_ >= 0) ::close(app_);
    app_ = -1;
  }
  // Ends the app's side for writing only, so what the reader still sends can be looked at.
  Status finish() {
    ::shutdown(app_, SHUT_WR);
    // After the shutdown the loop sees end of input and returns. The finished thread is replaced
    // by an empty one so that the destructor's join stays valid. Closing reader_ lets
    // nothing_more_sent() see end of stream.
    thread_.join();
    thread_ = std::thread([] {});
    ::close(reader_);
    reader_ = -1;
    return result_;
  }

 private:
  int app_ = -1;
  int reader_ = -1;
  std::thread thread_;
  Status result_;
};

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Eight bytes, least significant first, the form of the size reply's payload.
Bytes le64_bytes(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

TEST(WireRecords, RequestsAndReplyHeadersArePackedLittleEndian) {
  // 13 bytes: the kind, then the offset and then the length, each least significant byte first.
  // The reply header is 5 bytes: the status, then the length.
  const auto request = encode_request({2, 0x0102030405060708, 0x0A0B0C0D});
  const std::array<std::uint8_t, kRequestSize> expected{2,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                                                        0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(request, expected);
  const ReaderRequest back = decode_request(request);
  EXPECT_EQ(back.kind, 2);
  EXPECT_EQ(back.offset, 0x0102030405060708u);
  EXPECT_EQ(back.length, 0x0A0B0C0Du);
  const auto header = encode_reply_header({1, 15});
  EXPECT_EQ(header, (std::array<std::uint8_t, kReplyHeaderSize>{1, 15, 0, 0, 0}));
}

TEST(ServeRequests, AnswersEachRequestOfTheTable) {
  // Larger than one reply, so that the largest request is cut to exactly one.
  const Bytes bytes = pattern(kMaxReply + 4096);
  const std::uint64_t size = bytes.size();
  const VecSource disk(bytes);
  auto slice = [&](std::uint64_t at, std::uint64_t n) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  const Bytes unknown{'u', 'n', 'k', 'n', 'o', 'w', 'n', ' ', 'r', 'e', 'q', 'u', 'e', 's', 't'};
  struct Case {
    const char* what;
    std::uint8_t kind;
    std::uint64_t offset;
    std::uint32_t length;
    std::uint8_t status;
    Bytes payload;
  };
  // Reads at or past the end succeed with nothing. One across the end is clipped to the 10 bytes
  // left, and 0xFFFFFFFF is clipped to kMaxReply. Unknown kinds get status 1 with the text, and a
  // size request afterwards shows the loop goes on.
  const Case cases[] = {
      {"size ignores offset and length", 1, 77, 99, 0, le64_bytes(size)},
      {"zero length", 2, 10, 0, 0, {}},
      {"at the end", 2, size, 10, 0, {}},
      {"past the end", 2, size + 1'000'000, 10, 0, {}},
      {"across the end", 2, size - 10, 100, 0, slice(size - 10, 10)},
      {"unaligned", 2, 1000, 3000, 0, slice(1000, 3000)},
      {"largest length", 2, 0, 0xFFFFFFFF, 0, slice(0, kMaxReply)},
      {"kind 0", 0, 0, 1, 1, unknown},
      {"kind 3", 3, 0, 1, 1, unknown},
      {"kind 255", 255, 0, 1, 1, unknown},
      {"size after an unknown kind", 1, 0, 0, 0, le64_bytes(size)},
  };
  // One connection serves every case in order, so each reply also shows that the previous one left
  // the stream in step.
  Served served(disk);
  for (const Case& c : cases) {
    const Reply reply = served.ask(c.kind, c.offset, c.length);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.payload.size(), c.payload.size()) << c.what;
    EXPECT_TRUE(reply.payload == c.payload) << c.what;
  }
  EXPECT_TRUE(served.finish().ok());
}

TEST(ServeRequests, AFailedReadIsAnsweredWithTheSystemTextAndTheLoopGoesOn) {
  const FailingDisk disk;
  Served served(disk);
  const Reply failed = served.ask(2, 0, 512);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(text(failed.payload), IoError::from_errno(EIO).text());
  EXPECT_EQ(text(failed.payload), "Input/output error (os error 5)");
  const Reply size = served.ask(1, 0, 0);
  EXPECT_EQ(size.status, 0);
  EXPECT_EQ(size.payload, le64_bytes(1 << 20));
}

TEST(ServeRequests, AClientGoneInTheMiddleOfARequestEndsTheLoopWithSuccess) {
  const VecSource disk(pattern(4096));
  Served served(disk);
  const auto request = encode_request({2, 0, 16});
  // Only 5 of the 13 request bytes are sent before the app stops writing. The loop must treat this
  // as the client leaving and send no reply.
  served.send(std::span(request).first(5));
  EXPECT_TRUE(served.finish().ok());
  EXPECT_TRUE(served.nothing_more_sent());
}

TEST(ServeRequests, AClientGoneBeforeAnyRequestEndsTheLoopWithSuccess) {
  const VecSource disk(pattern(4096));
  Served served(disk);
  EXPECT_TRUE(served.finish().ok());
}

}  // namespace
}  // namespace tsn
