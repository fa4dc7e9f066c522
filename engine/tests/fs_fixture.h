// Disk images from tools/fixtures/make_fat_image.py, made once and kept in the build tree, a
// temporary folder for a test's own images, and a plain-text form of found files for golden
// tables.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/found_file.h"
#include "engine/internal/walk_common.h"
#include "engine/source.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/volumes.h"
#include "testing/samples.h"

namespace tsn::testing {

class FixtureDir {
 public:
  FixtureDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tsn-fs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~FixtureDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Where a test writes an image of its own, removed with the folder.
  std::string path_for(const std::string& file) const { return dir_ + "/" + file; }
  // Empty when the kit failed; the failure is recorded in the running test.
  std::string image(const std::string& kind) {
    const std::string made = testing::fat_image(kind).string();
    if (made.empty()) ADD_FAILURE() << "the fixture kit could not make " << kind << " (make deps?)";
    return made;
  }

 private:
  std::string dir_;
};

inline FixtureDir& fixture_dir() {
  static FixtureDir dir;
  return dir;
}

inline SharedSource open_fixture(const std::string& kind) {
  const std::string path = fixture_dir().image(kind);
  if (path.empty()) return nullptr;
  auto source = open_file_source(path);
  if (!source.ok()) {
    ADD_FAILURE() << source.error().text();
    return nullptr;
  }
  return source.value();
}

// A byte range of a source: the sectors a worn card no longer reads.
struct ByteRange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// The bytes of a generated image, to damage before it is read.
inline Bytes fixture_bytes(const std::string& kind) {
  auto source = open_fixture(kind);
  if (!source) return {};
  auto bytes = source->read_vec(0, source->size());
  if (!bytes.ok()) ADD_FAILURE() << bytes.error().text();
  return bytes.ok() ? std::move(bytes.value()) : Bytes{};
}

// The image as a worn card serves it: every read touching a bad range fails with EIO.
inline std::shared_ptr<carve_test::ScriptedSource> worn_card(Bytes image,
                                                             std::span<const ByteRange> bad) {
  auto source = std::make_shared<carve_test::ScriptedSource>(std::move(image));
  for (const ByteRange& r : bad) source->fail_range(r.from, r.to);
  return source;
}

// One line per file: folder | name | size | deleted | extents | condition | overwritten | modified.
inline std::string golden_line(const FoundFile& f) {
  std::string folder;
  for (const auto& part : f.folder.names()) folder += (folder.empty() ? "" : "/") + part;
  std::string extents;
  for (const auto& e : f.extents)
    extents += fmt::format("{}{}+{}", extents.empty() ? "" : ",", e.offset, e.len);
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", folder, f.name, f.size,
                     f.deleted ? "deleted" : "live", extents, condition_name(f.condition),
                     f.likely_overwritten ? "overwritten" : "-", f.modified.value_or("-"));
}

inline std::vector<std::string> golden_lines(std::span<const FoundFile> files) {
  std::vector<std::string> lines;
  for (const auto& f : files) lines.push_back(golden_line(f));
  return lines;
}

// A source that fails the test when asked for a buffer larger than `limit` in one read.
class GuardedSource final : public Source {
 public:
  GuardedSource(SharedSource inner, std::uint64_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    EXPECT_LE(buf.size(), limit_) << "a read of " << buf.size() << " bytes at " << offset;
    return inner_->read_at(offset, buf);
  }

 private:
  SharedSource inner_;
  std::uint64_t limit_;
};

// A source that counts the bytes asked of it and, as a failed allocation would, throws when a
// chosen range is read; both only while `armed` is set.
class RecordingSource final : public Source {
 public:
  explicit RecordingSource(SharedSource inner) : inner_(std::move(inner)) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (armed.load()) {
      bytes_read += buf.size();
      if (offset < throw_end && offset + buf.size() > throw_begin) throw std::bad_alloc();
    }
    return inner_->read_at(offset, buf);
  }

  std::atomic<bool> armed{true};
  mutable std::atomic<std::uint64_t> bytes_read{0};
  std::uint64_t throw_begin = 0;
  std::uint64_t throw_end = 0;

 private:
  SharedSource inner_;
};

// Either file-system walk.
using WalkFn = Status (*)(const SharedSource&, const Volume&, std::uint64_t&, const ScanFlag&,
                          const EventSink&);

struct WalkResult {
  Status status;
  std::vector<FoundFile> files;
};

// One volume walked, with what it reported; with stop_after_first the flag is set once the
// first file is reported, and a flag already set is passed as it is.
inline WalkResult walk_volume(WalkFn walk, const SharedSource& source, const Volume& volume,
                              ScanFlag* stop_after_first = nullptr) {
  WalkResult r;
  ScanFlag never{false};
  const ScanFlag& stop = stop_after_first ? *stop_after_first : never;
  std::uint64_t ids = 0;
  r.status = walk(source, volume, ids, stop, [&](ScanEvent e) {
    r.files.push_back(std::get<scan_event::Found>(std::move(e)).file);
    if (stop_after_first) stop_after_first->store(true);
  });
  return r;
}

// A walk of a worn card: with `files`, it went past the sectors that do not read and reported
// those files; without, it failed with the read error (EIO) and reported nothing.
inline void expect_worn_walk(const WalkResult& r,
                             const std::optional<std::vector<std::string>>& files) {
  if (files) {
    EXPECT_TRUE(r.status.ok()) << r.status.error().text();
    EXPECT_THAT(golden_lines(r.files), ::testing::ElementsAreArray(*files));
  } else {
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().os_error(), 5);
    EXPECT_TRUE(r.files.empty());
  }
}

// The volume_index-th volume that discovery finds on the source, walked.
inline WalkResult walk_found_volume(WalkFn walk, const SharedSource& source,
                                    std::size_t volume_index = 0,
                                    ScanFlag* stop_after_first = nullptr) {
  if (!source) return {};
  auto volumes = find_volumes(*source);
  if (!volumes.ok() || volumes.value().size() <= volume_index) {
    ADD_FAILURE() << "no volume " << volume_index;
    return {};
  }
  return walk_volume(walk, source, volumes.value()[volume_index], stop_after_first);
}

}  // namespace tsn::testing
