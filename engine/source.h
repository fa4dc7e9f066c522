// The read-only, random-access byte source every part of the engine reads through.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "engine/read_buffer.h"

namespace tsn {

using Bytes = std::vector<std::uint8_t>;

// The bytes [from, to), counted from wherever its user says: a carved file's start, a read's.
struct Stretch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  friend bool operator==(const Stretch&, const Stretch&) = default;
};

// Every operation may be called from several threads at once on one shared source.
class Source {
 public:
  virtual ~Source() = default;

  virtual std::uint64_t size() const = 0;
  // Copies up to buf.size() bytes from offset; 0 at or past the end or for an empty buffer.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const = 0;

  // One read as the source answers it: a read that fails fails, and one that comes back short
  // comes back short, with nothing looked for further. A source that keeps where its sectors
  // fail (UnreadableSectors) serves what it knows but starts no search of its own: a caller
  // with another copy of the same bytes (a mirrored table) asks that copy first.
  virtual Result<std::size_t> read_once(std::uint64_t offset, std::span<std::uint8_t> buf) const {
    return read_at(offset, buf);
  }

  // The operations below are the same for every kind of source.
  bool is_empty() const { return size() == 0; }
  // Fills the whole buffer or fails; running out gives the end-of-data error.
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;
  // A new vector of exactly len bytes. A range that passes the end fails before anything
  // is allocated, so a corrupt length from the data never becomes a huge allocation.
  Result<Bytes> read_vec(std::uint64_t offset, std::uint64_t len) const;
  // The same bytes in a read buffer, for the large reads made only to be looked at and dropped:
  // whole files and tables.
  Result<ReadBuffer> read_buffer(std::uint64_t offset, std::uint64_t len) const;

  // Fills buf from offset with every byte of it that reads, and zeros for the sectors that do
  // not; answers the stretches that did not read, in bytes from offset, rising and apart. A
  // worn card fails a whole read for one sector, and whatever the rest holds (a folder's other
  // entries, a photo's other sectors) is still worth having. Fails for stop, for a range that
  // passes the end of the source, and for an error that no smaller read mends. A source that
  // keeps where its sectors fail (UnreadableSectors) never asks for them again.
  virtual Result<std::vector<Stretch>> read_around(std::uint64_t offset,
                                                   std::span<std::uint8_t> buf) const;
};

using SharedSource = std::shared_ptr<const Source>;

// Whether a failed read may have failed for the sectors it asked for, and so is worth asking
// again in smaller pieces: stop and a source that ends early answer the same for every piece.
bool is_sector_fault(const IoError& error);

// Reads what reads of [offset, offset + buf.size()) from its start. A worn card fails a whole
// read for one sector it cannot read, so a failing read is asked again in halves, down to
// single 512-byte sectors of the source, and the bytes before the first sector that does not
// read are still served: the count read, short of the buffer only at that sector or at the
// source's end. Fails with the read's error only when the sector at offset itself does not
// read, or for stop and the end-of-data error, which no smaller read mends. A read that fails
// costs about log2(buf.size() / 512) more failing reads.
Result<std::size_t> read_readable(const Source& source, std::uint64_t offset,
                                  std::span<std::uint8_t> buf);

// A disk image or a device node opened directly by this process.
class FileSource final : public Source {
 public:
  // The positional read the source uses; tests inject one to play a device.
  using PreadFn = ssize_t (*)(int fd, void* buf, std::size_t count, off_t offset);

  // Takes ownership of fd. Device reads are widened to whole 512-byte sectors.
  FileSource(int fd, std::uint64_t size, bool is_device, PreadFn pread_fn = nullptr);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;

  int descriptor() const { return fd_; }
  bool is_device() const { return is_device_; }

 private:
  std::uint64_t size_;
  int fd_;
  bool is_device_;
  PreadFn pread_;
};

// Opens a regular file, or anything else as a block device sized by the kernel.
Result<std::shared_ptr<FileSource>> open_file_source(const std::string& path);

// Bytes held in memory, owned.
class VecSource final : public Source {
 public:
  explicit VecSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Bytes held in memory, borrowed: must not outlive them.
class SliceSource final : public Source {
 public:
  explicit SliceSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

struct FoundFile;

// One found file seen through its extents on another source (borrowed).
class ExtentReader final : public Source {
 public:
  struct Segment {
    std::uint64_t file_offset;
    std::uint64_t disk_offset;
    std::uint64_t length;
  };

  ExtentReader(const Source& source, const FoundFile& file);

  std::uint64_t size() const override { return size_; }
  // Never crosses a segment border: a request spanning two extents comes back short.
  Result<std::size_t> read_at(std::uint64_t position, std::span<std::uint8_t> buf) const override;

 private:
  std::vector<Segment> segments_;
  const Source& source_;
  std::uint64_t size_;
};

// A read-ahead window over a source (borrowed), for the many small reads of the carvers.
// Made for one task on one thread.
class WindowReader {
 public:
  static constexpr std::uint64_t kCapacity = 1 << 20;

  explicit WindowReader(const Source& source, std::uint64_t capacity = kCapacity)
      : source_(source), capacity_(capacity) {}

  // The window's bytes from position to its end; empty at or past the end of the source.
  // A refill that meets a sector that does not read serves the bytes up to it, so a walk that
  // needs none of them is not cut short; it fails only when position itself does not read, and
  // never answers an empty window, which the walks take for the source's end.
  // The span stays valid until the next call.
  Result<std::span<const std::uint8_t>> window_at(std::uint64_t position);
  // One byte; nullopt at or past the end of the source.
  Result<std::optional<std::uint8_t>> byte_at(std::uint64_t position);

  // The bytes the window already holds from position on, without reading; empty when it
  // holds none there. Walks that jump far ahead read a few bytes straight from the source
  // rather than move the window for them.
  std::span<const std::uint8_t> held_at(std::uint64_t position) const {
    if (position < start_ || position - start_ >= view_.size()) return {};
    return view_.subspan(position - start_);
  }

  // Shows bytes of the source that are already in memory as the window from start (at most
  // a capacity of them), without copying; they must stay valid until the next refill, seed or
  // lend.
  void seed(std::uint64_t start, std::span<const std::uint8_t> bytes);
  // As seed, but shows all of the bytes however many there are. What a walk concludes does not
  // depend on how far the window reaches, only what it reads does: the deep pass lends each
  // candidate the rest of its chunk, so a file that lies inside the chunk costs no read.
  void lend(std::uint64_t start, std::span<const std::uint8_t> bytes);

  std::uint64_t start() const { return start_; }
  const Source& source() const { return source_; }

 private:
  ReadBuffer window_;
  // What window_at serves: the owned window, or seeded or lent bytes.
  std::span<const std::uint8_t> view_;
  const Source& source_;
  std::uint64_t start_ = 0;
  std::uint64_t capacity_;
};

}  // namespace tsn
