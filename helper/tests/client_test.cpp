// HelperSource, the app's view of a disk served by the reader: against a scripted reader for
// the replies a conforming one never sends, and against the real request loop.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper/client.h"
#include "helper/tests/test_bytes.h"
#include "platform/tests/machine_fixture.h"

namespace tsn {
namespace {

using test::pattern;

// The announced length need not match the payload size, so tests can build replies that lie about
// their length.
Bytes reply_bytes(std::uint8_t status, std::uint32_t announced, const Bytes& payload) {
  const auto header = encode_reply_header({status, announced});
  Bytes out(kReplyHeaderSize + payload.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + kReplyHeaderSize);
  return out;
}

// The size travels as eight little-endian bytes after a header announcing eight.
Bytes size_reply(std::uint64_t size) {
  Bytes payload(8);
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return reply_bytes(0, 8, payload);
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Records every request and answers from a script of reply bytes; when the script runs out
// it answers each Read with as many zero bytes as were asked for.
struct Script {
  std::vector<ReaderRequest> requests;
  std::deque<std::uint8_t> replies;
  std::uint64_t bytes_read = 0;
};

class ScriptedStream final : public HelperStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Status read_exact(std::span<std::uint8_t> buf) override {
    for (std::uint8_t& b : buf) {
      // Running out part way leaves some bytes written and returns end of data, as a reader that
      // closed mid-reply would; bytes_read then counts only completed reads.
      if (script_->replies.empty()) return IoError::end_of_data();
      b = script_->replies.front();
      script_->replies.pop_front();
    }
    script_->bytes_read += buf.size();
    return {};
  }
  Status write_all(std::span<const std::uint8_t> buf) override {
    // The client is expected to send each request in one write.
    EXPECT_EQ(buf.size(), kRequestSize);
    std::array<std::uint8_t, kRequestSize> raw{};
    std::copy_n(buf.begin(), kRequestSize, raw.begin());
    const ReaderRequest request = decode_request(raw);
    script_->requests.push_back(request);
    // Only once the script is empty are kind-2 requests answered with zeros of the asked length,
    // so scripted replies always come first.
    if (script_->replies.empty() && request.kind == 2) {
      const Bytes answer = reply_bytes(0, request.length, Bytes(request.length));
      script_->replies.insert(script_->replies.end(), answer.begin(), answer.end());
    }
    return {};
  }

 private:
  std::shared_ptr<Script> script_;
};

std::shared_ptr<HelperSource> scripted_disk(std::uint64_t size, std::shared_ptr<Script> script) {
  const Bytes answer = size_reply(size);
  script->replies.insert(script->replies.end(), answer.begin(), answer.end());
  Result<std::shared_ptr<HelperSource>> source =
      connect_helper(std::make_unique<ScriptedStream>(script));
  EXPECT_TRUE(source.ok());
  // The size request of the connection is dropped so tests see only the requests their own reads
  // cause.
  script->requests.clear();
  return source.ok() ? *source : nullptr;
}

TEST(HelperSource, AsksForNoMoreThanTheDiskHoldsAndOneReplyCarries) {
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::size_t buffer;
    std::uint32_t asked;  // 0: nothing is sent
  };
  constexpr std::uint64_t kDisk = 1ull << 30;
  // With a 1 GiB disk: a 32 MiB buffer asks only kMaxReply, 4 KiB at 100 bytes before the end asks
  // 100, and reads at or past the end, or into an empty buffer, send nothing. The script answers
  // with the asked length, so the bytes returned equal the bytes asked.
  const Case cases[] = {
      {"32 MiB at the start", 0, 32u << 20, kMaxReply},
      {"4 KiB 100 bytes before the end", kDisk - 100, 4096, 100},
      {"at the end", kDisk, 4096, 0},
      {"past the end", kDisk + 512, 4096, 0},
      {"empty buffer", 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    std::shared_ptr<HelperSource> disk = scripted_disk(kDisk, script);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->size(), kDisk);
    Bytes buf(c.buffer);
    Result<std::size_t> got = disk->read_at(c.offset, buf);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, c.asked) << c.what;
    if (c.asked == 0) {
      EXPECT_TRUE(script->requests.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(script->requests.size(), 1u) << c.what;
    EXPECT_EQ(script->requests[0].kind, 2) << c.what;
    EXPECT_EQ(script->requests[0].offset, c.offset) << c.what;
    EXPECT_EQ(script->requests[0].length, c.asked) << c.what;
  }
}

TEST(HelperSource, AnErrorReplyFailsWithTheReadersTextAndTheNextReadWorks) {
  auto script = std::make_shared<Script>();
  std::shared_ptr<HelperSource> disk = scripted_disk(1 << 20, script);
  ASSERT_TRUE(disk);
  const std::string text = "Input/output error (os error 5)";
  const Bytes failed = reply_bytes(1, static_cast<std::uint32_t>(text.size()), text_bytes(text));
  script->replies.assign(failed.begin(), failed.end());
  Bytes buf(512);
  Result<std::size_t> got = disk->read_at(0, buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(got.error().text(), text);
  // The script is empty again here, so this read is auto-answered; its success shows the error
  // reply left the stream in step.
  Result<std::size_t> again = disk->read_at(512, buf);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 512u);
}

TEST(HelperSource, AnOversizedReplyIsRefusedBeforeItsPayloadIsRead) {
  auto script = std::make_shared<Script>();
  std::shared_ptr<HelperSource> disk = scripted_disk(1 << 20, script);
  ASSERT_TRUE(disk);
  const Bytes oversized = reply_bytes(0, kMaxReply + 1, Bytes(64));
  script->replies.assign(oversized.begin(), oversized.end());
  // Reset after the size reply so the count below measures only this read: the header alone shows
  // the 64 payload bytes were never taken.
  script->bytes_read = 0;
  Bytes buf(512);
  Result<std::size_t> got = disk->read_at(0, buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(got.error().text(), "helper sent an oversized reply");
  EXPECT_EQ(script->bytes_read, kReplyHeaderSize);
}

TEST(HelperSource, AReaderGoneInTheMiddleOfAReplyGivesTheEndOfData) {
  auto script = std::make_shared<Script>();
  std::shared_ptr<HelperSource> disk = scripted_disk(1 << 20, script);
  ASSERT_TRUE(disk);
  // The header announces 512 bytes but only 100 follow, so the script runs dry mid-payload.
  const Bytes cut = reply_bytes(0, 512, Bytes(100));
  script->replies.assign(cut.begin(), cut.end());
  Bytes buf(512);
  Result<std::size_t> got = disk->read_at(0, buf);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is_end_of_data());
}

TEST(ConnectHelper, ASizeReplyTooShortOrFailedIsRefused) {
  struct Case {
    const char* what;
    Bytes reply;
    IoErrorKind kind;
    std::string text;
  };
  // Each case is an answer to the size request, which must still be the one request sent.
  const Case cases[] = {
      {"four bytes", reply_bytes(0, 4, Bytes(4)), IoErrorKind::InvalidInput, ""},
      {"error reply", reply_bytes(1, 3, text_bytes("bad")), IoErrorKind::Other, "bad"},
      {"no reply", {}, IoErrorKind::UnexpectedEof, "read past the end of the source"},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    script->replies.assign(c.reply.begin(), c.reply.end());
    Result<std::shared_ptr<HelperSource>> source =
        connect_helper(std::make_unique<ScriptedStream>(script));
    ASSERT_FALSE(source.ok()) << c.what;
    EXPECT_EQ(source.error().kind(), c.kind) << c.what;
    EXPECT_EQ(source.error().text(), c.text) << c.what;
    ASSERT_EQ(script->requests.size(), 1u) << c.what;
    EXPECT_EQ(script->requests[0].kind, 1) << c.what;
  }
}

// The real request loop on a listening socket of this process, as the reader serves it.
class ListeningReader {
 public:
  explicit ListeningReader(const Source& disk) : path_((dir_.path() / "reader.sock").string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; the zero-initialised address supplies it, provided the path is
    // shorter than sun_path.
    path_.copy(address.sun_path, path_.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    // Serves exactly one connection; if accept fails the thread ends and served_ keeps its
    // failure.
    thread_ = std::thread([this, &disk] {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      served_ = serve_requests(connection, disk);
      ::close(connection);
    });
  }
  // Shutting the listener lets an accept that never got a connection return, so the join below can
  // finish.
  ~ListeningReader() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& path() const { return path_; }
  // Waits for the loop to end: the app's side has closed.
  Status wait() {
    thread_.join();
    // An empty thread replaces the joined one so the destructor's join stays valid.
    thread_ = std::thread([] {});
    return served_;
  }

 private:
  test::FakeMachineRoot dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  // Starts as a failure so that a loop that never ran cannot look successful.
  Status served_ = IoError::other("not served");
};

TEST(ConnectHelper, ReadsEveryByteFromTwoThreadsAtOnceAndReleasingEndsTheLoop) {
  const Bytes bytes = pattern((3u << 20) + 77);
  const VecSource disk(bytes);
  ListeningReader reader(disk);
  Result<std::shared_ptr<HelperSource>> source = connect_helper(reader.path(), ::getpid());
  ASSERT_TRUE(source.ok()) << source.error().text();
  ASSERT_EQ((*source)->size(), bytes.size());
  // Odd, unaligned pieces from both ends, so that interleaved exchanges would mix them up.
  auto read_all = [&](Bytes& out, bool backwards) {
    out.assign(bytes.size(), 0);
    const std::uint64_t piece = 65'537;
    // 3145805 bytes in 65537-byte pieces is 48 whole pieces and a 49th of 29 bytes.
    const std::uint64_t pieces = (bytes.size() + piece - 1) / piece;
    for (std::uint64_t k = 0; k < pieces; ++k) {
      const std::uint64_t at = (backwards ? pieces - 1 - k : k) * piece;
      const std::size_t n = std::min<std::uint64_t>(piece, bytes.size() - at);
      if (!(*source)->read_exact_at(at, std::span(out).subspan(at, n)).ok()) return;
    }
  };
  Bytes first, second;
  std::thread other([&] { read_all(second, true); });
  read_all(first, false);
  other.join();
  EXPECT_TRUE(first == bytes);
  EXPECT_TRUE(second == bytes);
  // Dropping the test's reference releases the client, which should close the connection and end
  // the loop normally.
  source = IoError::other("released");
  EXPECT_TRUE(reader.wait().ok());
}

TEST(ConnectHelper, AServerThatIsNotTheLaunchedProcessIsRefused) {
  const VecSource disk(pattern(4096));
  ListeningReader reader(disk);
  // Process 1 is never this test, so the server this test runs cannot be it.
  Result<std::shared_ptr<HelperSource>> source = connect_helper(reader.path(), 1);
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().kind(), IoErrorKind::PermissionDenied);
  // Refusing the server still lets the loop end cleanly once the client closes.
  EXPECT_TRUE(reader.wait().ok());
}

TEST(ConnectHelper, APathThatCannotBeASocketAddressOrHasNoServerFails) {
  const std::string too_long = "/tmp/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  struct Case {
    std::string path;
    int err;
  };
  // A full sun_path of x's after /tmp/ leaves no room for the terminator; the eight-byte string
  // holds a NUL; the third has no folder to connect in.
  const Case cases[] = {
      {too_long, ENAMETOOLONG},
      {std::string("/tmp/a\0b", 8), EINVAL},
      {"/nonexistent-folder/reader.sock", ENOENT},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<HelperSource>> source = connect_helper(c.path, ::getpid());
    ASSERT_FALSE(source.ok()) << c.path;
    EXPECT_EQ(source.error().os_error(), c.err) << c.path;
  }
}

}  // namespace
}  // namespace tsn
