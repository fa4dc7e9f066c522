// Writes the seed corpora of the privileged reader's fuzz targets from real exchanges: the
// app's client reading as a scan does from the real request loop over a socket pair, with
// what the app sent kept as a seed for the loop and what the reader answered as one for the
// client. tools/make-app-corpus.sh runs it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "helper/client.h"
#include "helper/fuzz/entries.h"
#include "helper/fuzz/seed_files.h"
#include "helper/wire.h"

namespace {

using tsn::Bytes;
using tsn::Status;
using tsn::fuzz::write_seed;

struct Exchange {
  Bytes sent;
  Bytes received;
};

// The app's socket, keeping a copy of every byte that passes in either direction.
class RecordingStream final : public tsn::HelperStream {
 public:
  RecordingStream(int fd, Exchange& exchange) : socket_(fd), exchange_(exchange) {}
  Status read_exact(std::span<std::uint8_t> buf) override {
    Status got = socket_.read_exact(buf);
    if (got) exchange_.received.insert(exchange_.received.end(), buf.begin(), buf.end());
    return got;
  }
  Status write_all(std::span<const std::uint8_t> buf) override {
    exchange_.sent.insert(exchange_.sent.end(), buf.begin(), buf.end());
    return socket_.write_all(buf);
  }

 private:
  tsn::SocketStream socket_;
  Exchange& exchange_;
};

Exchange record(std::uint64_t disk_size, std::size_t reads) {
  const tsn::fuzz::PatternDisk disk(disk_size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
  std::thread serving([&] { (void)tsn::serve_requests(fds[1], disk); });
  Exchange exchange;
  {
    auto source = tsn::connect_helper(std::make_unique<RecordingStream>(fds[0], exchange));
    if (source) (void)tsn::fuzz::read_like_a_scan(**source, reads);
  }
  serving.join();
  ::close(fds[1]);
  return exchange;
}

}  // namespace

int main(int argc, char** argv) {
  const auto root = tsn::fuzz::corpus_root(argc, argv);
  if (!root) return 2;
  struct Seed {
    const char* name;
    std::uint64_t disk_size;
    std::size_t reads;
  };
  // The loop's target serves a 64 KiB disk, whose bad stretch the second read meets; the
  // client's seeds also see an empty disk, one of an odd size and one larger than a reply.
  const Seed seeds[] = {
      {"size-only", 0, 0}, {"one-read", 65536, 1}, {"bad-sector", 65536, 2},
      {"scan", 65536, 16}, {"odd-size", 1000, 8},  {"large-disk", 20u << 20, 2},
  };
  for (const Seed& seed : seeds) {
    const Exchange exchange = record(seed.disk_size, seed.reads);
    write_seed(*root / "serve" / (std::string(seed.name) + ".bin"), exchange.sent);
    write_seed(*root / "client" / (std::string(seed.name) + ".bin"), exchange.received);
  }
  return 0;
}
