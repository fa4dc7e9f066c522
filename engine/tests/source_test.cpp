// Every kind of Source must behave like the shared default operations; these tests run the
// same table against each kind, then the parts that only one kind has.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/found_file.h"
#include "engine/source.h"
#include "testing/loop_device.h"
#include "testing/temp_dir.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

Bytes pattern(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

using testing::TempDir;

// An ExtentReader that owns what it reads: the content scattered over three extents of a
// larger backing buffer, so reads cross extent borders.
class ScatteredSource : public Source {
 public:
  explicit ScatteredSource(const Bytes& content) {
    const std::uint64_t n = content.size();
    const std::uint64_t a = n / 3, b = n / 3;
    Bytes backing(n + 3000, 0xEE);
    // Extents out of order on the backing: [a..a+b) first, then [0..a), then the rest.
    std::copy(content.begin(), content.begin() + a, backing.begin() + 2000);
    std::copy(content.begin() + a, content.begin() + a + b, backing.begin() + 100);
    std::copy(content.begin() + a + b, content.end(), backing.begin() + 2000 + a + 500);
    file_.size = n;
    file_.extents = {{2000, a}, {100, b}, {2000 + a + 500, n - a - b}};
    backing_ = std::make_shared<VecSource>(std::move(backing));
    reader_ = std::make_unique<ExtentReader>(*backing_, file_);
  }
  std::uint64_t size() const override { return reader_->size(); }
  Result<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> buf) const override {
    return reader_->read_at(o, buf);
  }

 private:
  FoundFile file_;
  std::shared_ptr<VecSource> backing_;
  std::unique_ptr<ExtentReader> reader_;
};

struct SourceKind {
  const char* name;
  std::function<std::shared_ptr<const Source>(const Bytes&, const TempDir&)> make;
};

const SourceKind kKinds[] = {
    {"VecSource", [](const Bytes& b, const TempDir&) { return std::make_shared<VecSource>(b); }},
    {"SliceSource",
     [](const Bytes& b, const TempDir&) -> std::shared_ptr<const Source> {
       // Keep the bytes alive beside the borrowed view.
       struct Owning : Source {
         explicit Owning(Bytes b) : bytes(std::move(b)), slice(bytes) {}
         std::uint64_t size() const override { return slice.size(); }
         Result<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> buf) const override {
           return slice.read_at(o, buf);
         }
         Bytes bytes;
         SliceSource slice;
       };
       return std::make_shared<Owning>(b);
     }},
    {"FileSource",
     [](const Bytes& b, const TempDir& dir) -> std::shared_ptr<const Source> {
       auto s = open_file_source(dir.file("image.bin", b));
       return s ? s.value() : nullptr;
     }},
    {"FileSourceAsDevice",
     [](const Bytes& b, const TempDir& dir) -> std::shared_ptr<const Source> {
       int fd = ::open(dir.file("device.bin", b).c_str(), O_RDONLY | O_CLOEXEC);
       return std::make_shared<FileSource>(fd, b.size(), true);
     }},
    {"ExtentReader",
     [](const Bytes& b, const TempDir&) { return std::make_shared<ScatteredSource>(b); }},
};

void PrintTo(const SourceKind& kind, std::ostream* os) {
  *os << kind.name;
}

class SourceConformance : public ::testing::TestWithParam<SourceKind> {
 protected:
  void SetUp() override {
    content_ = pattern(3000);
    source_ = GetParam().make(content_, dir_);
    ASSERT_NE(source_, nullptr);
  }
  TempDir dir_;
  Bytes content_;
  std::shared_ptr<const Source> source_;
};

TEST_P(SourceConformance, ReadAtEdges) {
  struct Case {
    std::uint64_t offset;
    std::size_t buf;
    bool expect_zero;
  };
  const Case cases[] = {
      {3000, 10, true},        // exactly at the end
      {3001, 10, true},        // past the end
      {UINT64_MAX, 10, true},  // far past the end
      {0, 0, true},            // empty buffer
      {0, 10, false},          // start
      {2990, 100, false},      // runs into the end: short
      {1000, 3000, false},     // large buffer
  };
  EXPECT_EQ(source_->size(), 3000u);
  EXPECT_FALSE(source_->is_empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes buf(c.buf, 0xAB);
    auto n = source_->read_at(c.offset, buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (c.expect_zero) {
      EXPECT_EQ(n.value(), 0u);
      continue;
    }
    ASSERT_GT(n.value(), 0u);
    ASSERT_LE(n.value(), std::min<std::uint64_t>(c.buf, 3000 - c.offset));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n.value(), content_.begin() + c.offset));
  }
}

TEST_P(SourceConformance, ExactReadsAndVectors) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t len;
    bool ok;
  };
  const Case cases[] = {
      {0, 3000, true},
      {1234, 1, true},
      {2999, 1, true},
      {3000, 0, true},
      {5000, 0, true},  // nothing asked: succeeds even past the end
      {3000, 1, false},
      {2999, 2, false},
      {0, 3001, false},
      {UINT64_MAX, 1, false},
      {100, std::uint64_t{1} << 62, false},  // a corrupt length must not be allocated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len);
    auto v = source_->read_vec(c.offset, c.len);
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
      ASSERT_EQ(v.value().size(), c.len);
      EXPECT_TRUE(std::equal(v.value().begin(), v.value().end(),
                             content_.begin() + std::min<std::uint64_t>(c.offset, 3000)));
    } else {
      EXPECT_TRUE(v.error().is_end_of_data());
      EXPECT_EQ(v.error().text(), "read past the end of the source");
    }
    if (c.len <= 4096) {
      Bytes buf(c.len);
      auto st = source_->read_exact_at(c.offset, buf);
      EXPECT_EQ(st.ok(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(st.error().text(), "read past the end of the source");
      }
    }
  }
}

TEST_P(SourceConformance, ConcurrentReadersSeeTheSameBytes) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        std::uint64_t off = rng() % 3000;
        std::uint64_t len = 1 + rng() % (3000 - off);
        auto v = source_->read_vec(off, len);
        if (!v.ok() || !std::equal(v.value().begin(), v.value().end(), content_.begin() + off)) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SourceConformance, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SourceEmpty, ZeroLengthSource) {
  VecSource s(Bytes{});
  EXPECT_TRUE(s.is_empty());
  Bytes buf(1);
  EXPECT_EQ(s.read_at(0, buf).value(), 0u);
  EXPECT_TRUE(s.read_exact_at(0, std::span<std::uint8_t>()).ok());
  EXPECT_TRUE(s.read_exact_at(0, buf).error().is_end_of_data());
}

// A device played through an injected positional read: it records the spans asked for and
// can stop delivering early, as a failing card does.
struct FakeDevice {
  static inline Bytes bytes;
  static inline std::uint64_t delivers = 0;  // bytes that can actually be read
  static inline int fail_errno = 0;
  static inline std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;

  static ssize_t pread(int, void* buf, std::size_t count, off_t offset) {
    calls.emplace_back(offset, count);
    if (fail_errno) {
      errno = fail_errno;
      return -1;
    }
    auto off = static_cast<std::uint64_t>(offset);
    if (off >= delivers) return 0;
    std::size_t n = std::min<std::uint64_t>(count, delivers - off);
    std::memcpy(buf, bytes.data() + off, n);
    return static_cast<ssize_t>(n);
  }
  static FileSource make(std::uint64_t size, std::uint64_t deliver, int err = 0) {
    bytes = pattern(size, 11);
    delivers = deliver;
    fail_errno = err;
    calls.clear();
    return FileSource(-1, size, true, &FakeDevice::pread);
  }
};

TEST(FileSourceDevice, ReadsAreWidenedToWholeSectors) {
  struct Case {
    std::uint64_t offset, len;
    std::uint64_t span_start, span_len;
    std::uint64_t returned;
  };
  const Case cases[] = {
      {1000, 1, 512, 512, 1},
      {100, 600, 0, 1024, 600},
      {512, 1024, 512, 1024, 1024},  // aligned: one read straight into the buffer
      {4000, 200, 3584, 512, 96},    // runs into the end of a 4096-byte device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len);
    FileSource dev = FakeDevice::make(4096, 4096);
    Bytes buf(c.len);
    auto n = dev.read_at(c.offset, buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), c.returned);
    ASSERT_FALSE(FakeDevice::calls.empty());
    EXPECT_EQ(FakeDevice::calls.front().first, c.span_start);
    EXPECT_EQ(FakeDevice::calls.front().second, c.span_len);
    EXPECT_TRUE(
        std::equal(buf.begin(), buf.begin() + n.value(), FakeDevice::bytes.begin() + c.offset));
  }
}

TEST(FileSourceDevice, ADeviceThatEndsEarlyGivesAShortCount) {
  // Reports 4096 bytes but delivers only 1100.
  FileSource dev = FakeDevice::make(4096, 1100);
  Bytes buf(600, 0x5A);
  auto n = dev.read_at(1000, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 100u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, FakeDevice::bytes.begin() + 1000));
  EXPECT_EQ(buf[100], 0x5A);  // nothing from beyond what was read

  Bytes past(10);
  EXPECT_EQ(dev.read_at(2048, past).value(), 0u);
  EXPECT_TRUE(dev.read_exact_at(1000, buf).error().is_end_of_data());
}

TEST(FileSourceDevice, OsErrorsArePassedUpWithTheirNumber) {
  FileSource dev = FakeDevice::make(4096, 4096, EIO);
  Bytes buf(10);
  auto n = dev.read_at(100, buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().os_error(), EIO);
  EXPECT_EQ(n.error().text(), "Input/output error (os error 5)");
}

TEST(OpenFileSource, Failures) {
  TempDir dir;
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    int err;
  };
  const Case cases[] = {
      {dir.path() / "missing.img", ENOENT},
      {dir.path(), ENOTTY},  // a directory is not a device
      {fifo, ENOTTY},        // and neither is a FIFO; the open must not hang on it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = open_file_source(c.path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().os_error(), c.err);
  }
  EXPECT_EQ(open_file_source(dir.path() / "missing.img").error().text(),
            "No such file or directory (os error 2)");
}

TEST(OpenFileSource, RegularFileIsNotADevice) {
  TempDir dir;
  auto s = open_file_source(dir.file("a.img", pattern(1234)));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s.value()->is_device());
  EXPECT_EQ(s.value()->size(), 1234u);
  EXPECT_GE(::fcntl(s.value()->descriptor(), F_GETFD) & FD_CLOEXEC, 1);
}

TEST(IoErrorKinds, PermissionErrorsAreRecognisable) {
  const std::map<int, bool> cases = {{EACCES, true}, {EPERM, true}, {ENOENT, false}, {EIO, false}};
  for (auto [err, permission] : cases) {
    EXPECT_EQ(IoError::from_errno(err).is_permission(), permission) << err;
    EXPECT_FALSE(IoError::from_errno(err).is_end_of_data());
  }
  EXPECT_EQ(IoError::from_errno(EACCES).text(), "Permission denied (os error 13)");
}

TEST(FileSourceDevice, RealLoopDevice) {
  if (!testing::can_attach_loop_devices()) GTEST_SKIP() << "no loop devices here";
  TempDir dir;
  const Bytes content = pattern(64 * 1024, 3);
  testing::LoopDevice loop(dir.file("card.img", content), /*read_only=*/true);
  if (!loop.attached()) GTEST_SKIP() << "could not attach a loop device";

  auto opened = open_file_source(loop.path());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  const auto& dev = *opened.value();
  EXPECT_TRUE(dev.is_device());
  EXPECT_EQ(dev.size(), content.size());

  struct Case {
    std::uint64_t offset, len;
  };
  for (Case c : {Case{1000, 1}, Case{100, 600}, Case{0, 65536}, Case{65000, 536}}) {
    auto v = dev.read_vec(c.offset, c.len);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_TRUE(std::equal(v.value().begin(), v.value().end(), content.begin() + c.offset));
  }
  EXPECT_TRUE(dev.read_vec(65000, 537).error().is_end_of_data());
}

TEST(ExtentReaderTest, ReadsFollowTheExtents) {
  Bytes disk = pattern(70000, 5);
  VecSource source(disk);
  FoundFile file;
  file.size = 700;
  file.extents = {{4096, 512}, {65536, 512}};
  ExtentReader reader(source, file);
  EXPECT_EQ(reader.size(), 700u);

  Bytes buf(1000);
  EXPECT_EQ(reader.read_at(0, buf).value(), 512u);  // never crosses an extent border

  Bytes whole(700);
  ASSERT_TRUE(reader.read_exact_at(0, whole).ok());
  EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 512, disk.begin() + 4096));
  EXPECT_TRUE(std::equal(whole.begin() + 512, whole.end(), disk.begin() + 65536));
}

TEST(ExtentReaderTest, ExtentsShorterThanTheFile) {
  VecSource source(pattern(10000));
  FoundFile file;
  file.size = 5000;
  file.extents = {{0, 1000}, {2000, 1000}};
  ExtentReader reader(source, file);
  EXPECT_EQ(reader.size(), 2000u);
  Bytes buf(5000);
  EXPECT_EQ(reader.read_exact_at(0, buf).error().text(), "read past the end of the source");
}

TEST(ExtentReaderTest, ZeroLengthExtentsAndHugeLengths) {
  VecSource source(pattern(4096));
  FoundFile file;
  file.size = UINT64_MAX;
  // An empty extent between two real ones, and a corrupt last length from a saved session.
  file.extents = {{0, 100}, {50, 0}, {200, 100}, {300, UINT64_MAX}};
  ExtentReader reader(source, file);
  EXPECT_EQ(reader.size(), UINT64_MAX);
  auto v = reader.read_vec(0, 200);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(std::equal(v.value().begin() + 100, v.value().end(), source.bytes().begin() + 200));
  Bytes buf(16);
  EXPECT_EQ(reader.read_at(UINT64_MAX - 5, buf).value(), 0u);  // far beyond the disk
}

// Counts the reads that reach the source.
class CountingSource : public Source {
 public:
  explicit CountingSource(Bytes b) : inner_(std::move(b)) {}
  std::uint64_t size() const override { return inner_.size(); }
  Result<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> buf) const override {
    ++reads;
    last_offset = o;
    return inner_.read_at(o, buf);
  }
  mutable int reads = 0;
  mutable std::uint64_t last_offset = 0;

 private:
  VecSource inner_;
};

TEST(WindowReaderTest, RefillsOnlyOutsideTheWindow) {
  const Bytes content = pattern(3000);
  CountingSource source(content);
  WindowReader w(source, 1024);

  auto first = w.window_at(100);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().size(), 1024u);
  EXPECT_EQ(source.reads, 1);

  auto inside = w.window_at(1123);  // the last byte of the window
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside.value().size(), 1u);
  EXPECT_EQ(inside.value()[0], content[1123]);
  EXPECT_EQ(source.reads, 1);

  auto after = w.window_at(1124);  // one past: a refill starting exactly there
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(source.reads, 2);
  EXPECT_EQ(source.last_offset, 1124u);
  EXPECT_EQ(w.start(), 1124u);
  EXPECT_EQ(after.value().size(), 1024u);

  auto tail = w.window_at(2900);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail.value().size(), 100u);
  EXPECT_EQ(w.byte_at(2999).value(), content[2999]);

  auto end = w.window_at(3000);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end.value().empty());
  EXPECT_EQ(w.byte_at(3000).value(), std::nullopt);
  EXPECT_EQ(w.byte_at(UINT64_MAX).value(), std::nullopt);
}

class FailingSource : public Source {
 public:
  std::uint64_t size() const override { return 4096; }
  Result<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) const override {
    return IoError::from_errno(EIO);
  }
};

TEST(WindowReaderTest, AFailedRefillReturnsTheError) {
  FailingSource source;
  WindowReader w(source);
  auto r = w.window_at(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_error(), EIO);
  EXPECT_FALSE(w.byte_at(10).ok());
}

// A source whose reads fail, whole, when they touch one unreadable stretch, as a worn card's
// reader fails them; it counts the reads that failed.
class PatchySource final : public Source {
 public:
  PatchySource(Bytes bytes, std::uint64_t bad_from, std::uint64_t bad_to)
      : bytes_(std::move(bytes)), from_(bad_from), to_(bad_to) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), size() - std::min(offset, size()));
    if (offset < to_ && offset + n > from_) {
      failed += 1;
      return IoError::from_errno(EIO);
    }
    return SliceSource(bytes_).read_at(offset, buf);
  }
  mutable int failed = 0;

 private:
  Bytes bytes_;
  std::uint64_t from_;
  std::uint64_t to_;
};

// A refill that meets a sector that does not read serves what reads before it, read again in
// smaller pieces; it fails only where the asked position itself does not read.
TEST(WindowReaderTest, ARefillServesTheBytesBeforeASectorThatDoesNotRead) {
  struct Case {
    const char* name;
    std::uint64_t bad;
    std::uint64_t at;
    // The window's length, or nullopt for the read's error.
    std::optional<std::uint64_t> served;
  };
  const std::uint64_t kBig = 4 << 20;
  const Case cases[] = {
      {"a sector far into the window", 700 * 512, 0, 700 * 512},
      {"the window's last sector", 2047 * 512, 0, 2047 * 512},
      {"the sector after a position inside one", 512, 100, 412},
      {"the asked position's own sector", 4096, 4096 + 300, std::nullopt},
      {"past the window", 3 << 20, 0, WindowReader::kCapacity},
  };
  const Bytes bytes = pattern(kBig);
  for (const Case& c : cases) {
    PatchySource source(bytes, c.bad, c.bad + 512);
    WindowReader w(source);
    auto r = w.window_at(c.at);
    ASSERT_EQ(r.ok(), c.served.has_value()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().os_error(), EIO) << c.name;
      continue;
    }
    ASSERT_EQ(r.value().size(), *c.served) << c.name;
    EXPECT_TRUE(std::equal(r.value().begin(), r.value().end(), bytes.begin() + c.at)) << c.name;
    // Halving down to the sector costs a failing read for each halving at most.
    EXPECT_LE(source.failed, 12) << c.name;
  }
}

}  // namespace
}  // namespace tsn

namespace tsn {
namespace {

TEST(WindowReaderTest, SeededBytesAreServedWithoutReading) {
  const Bytes content = pattern(3000);
  CountingSource source(content);
  WindowReader w(source, 1024);
  // The caller already holds bytes 500 to 2499 of the source.
  const std::span<const std::uint8_t> held(content.data() + 500, 2000);
  w.seed(500, held);

  auto at = w.window_at(600);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at.value().data(), content.data() + 600);  // the caller's bytes, not a copy
  EXPECT_EQ(at.value().size(), 924u);                  // at most a capacity of them
  EXPECT_EQ(source.reads, 0);

  auto past = w.window_at(1524);  // beyond what a refill would have held: read as usual
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(source.reads, 1);
  EXPECT_EQ(source.last_offset, 1524u);
  EXPECT_TRUE(std::equal(past.value().begin(), past.value().end(), content.begin() + 1524));
}

}  // namespace
}  // namespace tsn
