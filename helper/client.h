// The app's end of the privileged reader: a Source whose bytes come over the reader's socket,
// so everything above Source reads a protected disk as it reads one opened directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/source.h"
#include "helper/wire.h"

namespace tsn {

// A connected byte stream to the reader; the two operations the exchanges need.
class HelperStream {
 public:
  virtual ~HelperStream() = default;
  // Exactly buf.size() bytes, or the end-of-data error when the peer closes first.
  virtual Status read_exact(std::span<std::uint8_t> buf) = 0;
  virtual Status write_all(std::span<const std::uint8_t> buf) = 0;
};

// A Unix stream socket (owned; closed with the stream).
class SocketStream final : public HelperStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Status read_exact(std::span<std::uint8_t> buf) override;
  Status write_all(std::span<const std::uint8_t> buf) override;

 private:
  int fd_;
};

// One request and its whole reply. On success reply holds exactly the payload; an error
// reply fails with its text (kind Other), an announced payload above kMaxReply with
// "helper sent an oversized reply" (kind InvalidInput) before any of it is read.
Status helper_request(HelperStream& stream, RequestKind kind, std::uint64_t offset,
                      std::uint32_t length, Bytes& reply);

class HelperSource final : public Source {
 public:
  HelperSource(std::unique_ptr<HelperStream> stream, std::uint64_t size)
      : stream_(std::move(stream)), size_(size) {}

  std::uint64_t size() const override { return size_; }
  // At most kMaxReply bytes per call; an error reply leaves the source usable.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;

 private:
  // Held for one whole exchange so that the requests of different threads never interleave.
  mutable std::mutex lock_;
  std::unique_ptr<HelperStream> stream_;
  std::uint64_t size_;
};

// Connects to the reader's socket, checks that the process serving it is expected_server_pid
// (the reader this app launched) and asks for the disk's size. Releasing the last reference
// closes the connection, which ends the reader.
Result<std::shared_ptr<HelperSource>> connect_helper(const std::string& socket_path,
                                                     pid_t expected_server_pid);

// Over a stream already connected (tests, and callers that checked the peer themselves).
Result<std::shared_ptr<HelperSource>> connect_helper(std::unique_ptr<HelperStream> stream);

}  // namespace tsn
