#include "engine/source.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/found_file.h"

#include "base/bytes.h"

namespace tsn {
namespace {

constexpr std::uint64_t kSector = 512;
// No single system read asks for more than this.
constexpr std::uint64_t kMaxSystemRead = INT_MAX;

// Bytes or a ReadBuffer of exactly len bytes from offset.
template <typename Buffer>
Result<Buffer> read_whole(const Source& source, std::uint64_t offset, std::uint64_t len) {
  if (len == 0) return Buffer{};
  const std::uint64_t total = source.size();
  if (offset > total || len > total - offset) return IoError::end_of_data();
  Buffer out(len);
  if (auto st = source.read_exact_at(offset, std::span(out.data(), out.size())); !st) {
    return st.error();
  }
  return out;
}

}  // namespace

Status Source::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = read_at(saturating_add(offset, filled), buf.subspan(filled));
    if (!n) return n.error();
    if (n.value() == 0) return IoError::end_of_data();
    filled += n.value();
  }
  return {};
}

namespace {

// The end of the sector that offset lies in.
std::uint64_t sector_end(std::uint64_t offset) {
  return saturating_add(offset / kSector * kSector, kSector);
}

}  // namespace

bool is_sector_fault(const IoError& error) {
  return error.kind() != IoErrorKind::Interrupted && !error.is_end_of_data();
}

Result<std::size_t> read_readable(const Source& source, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // The length of the next read: after a failure, half of what failed, cut at a sector
  // boundary, so that the failing half is halved again and a good half is passed.
  std::uint64_t piece = buf.size();
  while (got < buf.size()) {
    const std::uint64_t at = offset + got;
    const std::uint64_t len = std::min<std::uint64_t>(piece, buf.size() - got);
    auto n = source.read_at(at, buf.subspan(got, len));
    if (n) {
      if (n.value() == 0) break;
      got += n.value();
      continue;
    }
    if (!is_sector_fault(n.error())) return n.error();
    const std::uint64_t first_end = sector_end(at);
    // A failing read within one sector: that sector does not read.
    if (len <= first_end - at) {
      if (got == 0) return n.error();
      break;
    }
    const std::uint64_t half = (at + len / 2) / kSector * kSector;
    piece = (half > at ? half : first_end) - at;
  }
  return got;
}

Result<std::vector<Stretch>> Source::read_around(std::uint64_t offset,
                                                 std::span<std::uint8_t> buf) const {
  if (offset > size() || buf.size() > size() - offset) return IoError::end_of_data();
  std::vector<Stretch> unread;
  std::uint64_t got = 0;
  while (got < buf.size()) {
    auto n = read_readable(*this, offset + got, buf.subspan(got));
    if (!n && !is_sector_fault(n.error())) return n.error();
    const std::uint64_t read = n ? n.value() : 0;
    if (n && read == buf.size() - got) break;
    if (n && read == 0) return IoError::end_of_data();
    // The sector after what read does not: it is stepped over, and the read goes on after it.
    got += read;
    const std::uint64_t to = std::min<std::uint64_t>(sector_end(offset + got) - offset, buf.size());
    std::memset(buf.data() + got, 0, to - got);
    if (!unread.empty() && unread.back().to == got) {
      unread.back().to = to;
    } else {
      unread.push_back({got, to});
    }
    got = to;
  }
  return unread;
}

Result<Bytes> Source::read_vec(std::uint64_t offset, std::uint64_t len) const {
  return read_whole<Bytes>(*this, offset, len);
}

Result<ReadBuffer> Source::read_buffer(std::uint64_t offset, std::uint64_t len) const {
  return read_whole<ReadBuffer>(*this, offset, len);
}

FileSource::FileSource(int fd, std::uint64_t size, bool is_device, PreadFn pread_fn)
    : size_(size), fd_(fd), is_device_(is_device), pread_(pread_fn ? pread_fn : ::pread) {}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (offset >= size_ || buf.empty()) return std::size_t{0};
  const std::uint64_t len = std::min<std::uint64_t>(buf.size(), size_ - offset);

  if (!is_device_) {
    ssize_t r = pread_(fd_, buf.data(), std::min(len, kMaxSystemRead), static_cast<off_t>(offset));
    if (r < 0) return IoError::from_errno(errno);
    return static_cast<std::size_t>(r);
  }

  // Devices only accept whole sectors, so the read is widened to the sectors around it.
  const std::uint64_t start = offset / kSector * kSector;
  const std::uint64_t end_raw = offset + len;
  const std::uint64_t rem = end_raw % kSector;
  const std::uint64_t end = rem == 0 ? end_raw : saturating_add(end_raw - rem, kSector);
  const std::uint64_t span_len = end - start;
  const bool aligned = start == offset && span_len == len;

  ReadBuffer temporary;
  std::uint8_t* dest = buf.data();
  if (!aligned) {
    temporary.resize(span_len);
    dest = temporary.data();
  }
  std::uint64_t got = 0;
  while (got < span_len) {
    ssize_t r = pread_(fd_, dest + got, std::min(span_len - got, kMaxSystemRead),
                       static_cast<off_t>(start + got));
    if (r < 0) return IoError::from_errno(errno);
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  const std::uint64_t skip = offset - start;
  const std::uint64_t count = got > skip ? std::min(got - skip, len) : 0;
  if (!aligned && count > 0) std::memcpy(buf.data(), temporary.data() + skip, count);
  return static_cast<std::size_t>(count);
}

Result<std::shared_ptr<FileSource>> open_file_source(const std::string& path) {
  // Non-blocking so that a FIFO cannot hang the open; it then fails as a non-device below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return IoError::from_errno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  if (S_ISREG(st.st_mode)) {
    return std::make_shared<FileSource>(fd, static_cast<std::uint64_t>(st.st_size), false);
  }
  // Anything else must answer the block-device queries; a directory or a FIFO fails here.
  int sector_size = 0;
  std::uint64_t bytes = 0;
  if (::ioctl(fd, BLKSSZGET, &sector_size) != 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  return std::make_shared<FileSource>(fd, bytes, true);
}

Result<std::size_t> VecSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  return SliceSource(bytes_).read_at(offset, buf);
}

Result<std::size_t> SliceSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::uint64_t>(bytes_.size() - offset, buf.size());
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + offset, n);
  return n;
}

ExtentReader::ExtentReader(const Source& source, const FoundFile& file) : source_(source) {
  std::uint64_t total = 0;
  segments_.reserve(file.extents.size());
  for (const Extent& e : file.extents) {
    segments_.push_back({total, e.offset, e.len});
    total = saturating_add(total, e.len);
  }
  size_ = std::min(file.size, total);
}

Result<std::size_t> ExtentReader::read_at(std::uint64_t position,
                                          std::span<std::uint8_t> buf) const {
  if (position >= size_ || buf.empty()) return std::size_t{0};
  // The last segment starting at or before position; of equal starts, the later one.
  auto it =
      std::upper_bound(segments_.begin(), segments_.end(), position,
                       [](std::uint64_t pos, const Segment& s) { return pos < s.file_offset; });
  if (it == segments_.begin()) return std::size_t{0};
  const Segment& seg = *std::prev(it);
  const std::uint64_t seg_end = saturating_add(seg.file_offset, seg.length);
  if (seg_end <= position) return std::size_t{0};
  const std::uint64_t n =
      std::min({seg_end - position, std::uint64_t{buf.size()}, size_ - position});
  return source_.read_at(saturating_add(seg.disk_offset, position - seg.file_offset), buf.first(n));
}

void WindowReader::seed(std::uint64_t start, std::span<const std::uint8_t> bytes) {
  lend(start, bytes.first(std::min<std::uint64_t>(bytes.size(), capacity_)));
}

void WindowReader::lend(std::uint64_t start, std::span<const std::uint8_t> bytes) {
  start_ = start;
  view_ = bytes;
}

Result<std::span<const std::uint8_t>> WindowReader::window_at(std::uint64_t position) {
  if (position >= start_ && position - start_ < view_.size()) {
    return view_.subspan(position - start_);
  }
  const std::uint64_t total = source_.size();
  const std::uint64_t available = position < total ? total - position : 0;
  const std::uint64_t want = std::min(capacity_, available);
  window_.resize(want);
  std::uint64_t got = 0;
  while (got < want) {
    const std::span<std::uint8_t> rest(window_.data() + got, want - got);
    auto n = read_readable(source_, position + got, rest);
    if (!n && got == 0) {
      // Nobody reads through a window after a failed refill; leave nothing stale behind.
      window_.resize(0);
      view_ = {};
      return n.error();
    }
    // The window ends at the first sector that does not read: a walk that needs it fails
    // there, with the error of its own read.
    if (!n || n.value() == 0) break;
    got += n.value();
    // Short only at the source's end or at a sector that does not read.
    if (n.value() < rest.size()) break;
  }
  window_.resize(got);
  start_ = position;
  view_ = window_;
  return view_;
}

Result<std::optional<std::uint8_t>> WindowReader::byte_at(std::uint64_t position) {
  auto w = window_at(position);
  if (!w) return w.error();
  if (w.value().empty()) return std::optional<std::uint8_t>{};
  return std::optional<std::uint8_t>{w.value()[0]};
}

}  // namespace tsn
