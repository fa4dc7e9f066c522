/*
 * Tests save_enhanced_copy on real files in temporary folders. It covers how the copy's name and
 * format follow the recovered photo's name, where the copy goes, how it takes a free number, and
 * that it never writes through links or over other files. It also checks how failures are reported
 * and what the copy keeps of the pixels and modification time. The helpers create files, list a
 * folder, read a copy back and sniff its format, while FileSizeLimit lowers the process's file
 * size limit so a write fails partway. Tests that change the current folder or that limit put it
 * back before their checks.
 */
#include "enhance/save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/io_error.h"
#include "imaging/decode.h"
#include "imaging/jpeg_encode.h"
#include "imaging/tests/fixtures.h"
#include "testing/temp_dir.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
namespace fx = fixtures;
using Bytes = std::vector<std::uint8_t>;

using testing::TempDir;

// Writes text with replace_file so a photo, or a file in the way, exists under the given name.
void touch(const fs::path& path, std::string_view text = "x") {
  ASSERT_TRUE(replace_file(path, text)) << path;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

Bytes read_back(const std::string& path) {
  // Reads at most 64 MiB (64 << 20 bytes); a failed read is recorded as a test failure and yields
  // an empty vector.
  auto bytes = read_file_bytes(path, 64 << 20);
  EXPECT_TRUE(bytes) << path;
  return bytes.value_or(Bytes{});
}

std::optional<ImageFormat> format_of(const Bytes& file) {
  // Only the first 16 bytes go to the sniffer, or fewer for a shorter file.
  return sniff_image_format(std::span(file.data(), std::min<std::size_t>(file.size(), 16)));
}

std::string saved(const Image& image, const fs::path& recovered,
                  const std::optional<std::string>& folder = std::nullopt) {
  // Returns the copy's path, or an empty string after recording the error, so callers can compare
  // paths directly.
  auto path = save_enhanced_copy(image, recovered.string(), folder);
  EXPECT_TRUE(path) << (path ? "" : path.error());
  return path ? path.value() : std::string();
}

// Lowers the largest file this process may write, so that a write past it fails with EFBIG
// as a full device would fail; the signal that would otherwise end the process is ignored.
class FileSizeLimit {
 public:
  // The old limit and handler are kept so the destructor can restore both; SIGXFSZ is ignored
  // before the limit drops, so the first write past it fails instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  // The limit in force before construction, put back by the destructor.
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(SaveEnhancedCopy, NamesAndFormatsFollowTheRecoveredPhoto) {
  struct Case {
    std::string recovered;
    std::string copy;
    ImageFormat format;
  };
  // A PNG name in any case gives a PNG copy with a lower-case extension, and every other name
  // gives a JPEG. Only the last extension is replaced, a name that is only an extension keeps it
  // whole, and a trailing dot is dropped.
  const std::vector<Case> cases = {
      {"IMG_0042.JPG", "IMG_0042 (enhanced).jpg", ImageFormat::Jpeg},
      {"scan.PNG", "scan (enhanced).png", ImageFormat::Png},
      {"shot.png", "shot (enhanced).png", ImageFormat::Png},
      {"photo.jpeg", "photo (enhanced).jpg", ImageFormat::Jpeg},
      {"photo.tif", "photo (enhanced).jpg", ImageFormat::Jpeg},
      {"photo.tiff", "photo (enhanced).jpg", ImageFormat::Jpeg},
      {"photo.bmp", "photo (enhanced).jpg", ImageFormat::Jpeg},
      {"photo.webp", "photo (enhanced).jpg", ImageFormat::Jpeg},
      {"holiday.tar.png", "holiday.tar (enhanced).png", ImageFormat::Png},
      {".png", ".png (enhanced).jpg", ImageFormat::Jpeg},
      {"IMG_0099", "IMG_0099 (enhanced).jpg", ImageFormat::Jpeg},
      {"dotted.", "dotted (enhanced).jpg", ImageFormat::Jpeg},
  };
  const Image image = fx::quadrants(32, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recovered);
    TempDir dir;
    touch(dir.path() / c.recovered);
    const std::string path = saved(image, dir.path() / c.recovered);
    EXPECT_EQ(path, (dir.path() / c.copy).string());
    EXPECT_EQ(format_of(read_back(path)), c.format);
    // The folder must hold just the photo and the copy, with no other file left behind.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{c.recovered, c.copy}));
  }
}

TEST(SaveEnhancedCopy, GoesIntoTheChosenFolderOrBesideAPhotoWithoutOne) {
  TempDir photos, chosen;
  const Image image = fx::quadrants(16, 16);
  touch(photos.path() / "IMG_7.jpg");
  // With a chosen folder the copy goes there and the photo's folder gains nothing.
  EXPECT_EQ(saved(image, photos.path() / "IMG_7.jpg", chosen.path().string()),
            (chosen.path() / "IMG_7 (enhanced).jpg").string());
  EXPECT_EQ(names_in(photos.path()), std::set<std::string>{"IMG_7.jpg"});

  // A recovered path without a folder part puts the copy in the current folder.
  const fs::path before = fs::current_path();
  fs::current_path(photos.path());
  const std::string here = saved(image, "IMG_7.jpg");
  // The current folder is process-wide, so it is restored right after the save, before the checks.
  fs::current_path(before);
  // The returned path keeps the "./" form rather than an absolute one.
  EXPECT_EQ(here, "./IMG_7 (enhanced).jpg");
  EXPECT_TRUE(fs::exists(photos.path() / "IMG_7 (enhanced).jpg"));
}

TEST(SaveEnhancedCopy, TakesTheFirstFreeNumberAndNeverTouchesAnotherFile) {
  TempDir dir;
  const Image image = fx::quadrants(16, 16);
  const fs::path photo = dir.path() / "IMG_0042.JPG";
  touch(photo);
  // The first copy has no number and each later save takes the next one, starting at 2.
  EXPECT_EQ(saved(image, photo), (dir.path() / "IMG_0042 (enhanced).jpg").string());
  EXPECT_EQ(saved(image, photo), (dir.path() / "IMG_0042 (enhanced 2).jpg").string());
  EXPECT_EQ(saved(image, photo), (dir.path() / "IMG_0042 (enhanced 3).jpg").string());

  TempDir gaps;
  touch(gaps.path() / "X (enhanced).jpg", "first");
  touch(gaps.path() / "X (enhanced 3).jpg", "third");
  // Taken numbers are skipped, not overwritten: with the unnumbered name and 3 in use, the saves
  // take 2 and then 4, and both existing files keep their text.
  EXPECT_EQ(saved(image, gaps.path() / "X.jpg"), (gaps.path() / "X (enhanced 2).jpg").string());
  EXPECT_EQ(saved(image, gaps.path() / "X.jpg"), (gaps.path() / "X (enhanced 4).jpg").string());
  EXPECT_EQ(read_whole_file(gaps.path() / "X (enhanced).jpg"), "first");
  EXPECT_EQ(read_whole_file(gaps.path() / "X (enhanced 3).jpg"), "third");
}

// A link already holding a copy's name is never written through, wherever it leads and
// when it leads nowhere; the copy takes the next free name, in the chosen folder as beside
// the photo.
TEST(SaveEnhancedCopy, NeverWritesThroughALink) {
  TempDir photos, chosen, outside;
  const Image image = fx::quadrants(16, 16);
  const fs::path photo = photos.path() / "IMG_5.jpg";
  touch(photo);
  for (const fs::path& folder : {photos.path(), chosen.path()}) {
    // Name 1 is a link to nothing and name 2 a link to an existing file; both count as taken in
    // each folder.
    fs::create_symlink(outside.path() / "planted.jpg", folder / "IMG_5 (enhanced).jpg");
    fs::create_symlink(outside.path() / "taken.jpg", folder / "IMG_5 (enhanced 2).jpg");
  }
  touch(outside.path() / "taken.jpg", "kept");
  EXPECT_EQ(saved(image, photo), (photos.path() / "IMG_5 (enhanced 3).jpg").string());
  EXPECT_EQ(saved(image, photo, chosen.path().string()),
            (chosen.path() / "IMG_5 (enhanced 3).jpg").string());
  // Nothing was created through the dangling link, and the file behind the other link kept its
  // text.
  EXPECT_EQ(names_in(outside.path()), std::set<std::string>{"taken.jpg"});
  EXPECT_EQ(read_whole_file(outside.path() / "taken.jpg"), "kept");
}

TEST(SaveEnhancedCopy, GivesUpWhenEveryNameIsTaken) {
  TempDir dir;
  for (int n = 1; n <= 9999; ++n) {
    const fs::path name = dir.path() / (n == 1 ? std::string("X (enhanced).jpg")
                                               : fmt::format("X (enhanced {}).jpg", n));
    // Each name from the unnumbered one through 9999 is created empty with O_EXCL, so every one is
    // new.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto path =
      save_enhanced_copy(fx::quadrants(8, 8), (dir.path() / "X.jpg").string(), std::nullopt);
  ASSERT_FALSE(path);
  // With all 9999 names taken the save fails with this message and adds no file.
  EXPECT_EQ(path.error(), "too many enhanced copies");
  EXPECT_EQ(names_in(dir.path()).size(), 9999u);
}

TEST(SaveEnhancedCopy, AMissingFolderFailsWithTheSystemErrorAndCreatesNothing) {
  TempDir dir;
  const fs::path gone = dir.path() / "removed";
  // The chosen folder does not exist, and the photo itself was never created. The error must be
  // the system's text for ENOENT, which carries "(os error 2)", and the parent folder must stay
  // empty.
  auto path =
      save_enhanced_copy(fx::quadrants(8, 8), (dir.path() / "IMG_1.jpg").string(), gone.string());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), IoError::from_errno(ENOENT).text());
  EXPECT_NE(path.error().find("(os error 2)"), std::string::npos);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(SaveEnhancedCopy, AnImageTheEncoderRefusesLeavesNoFile) {
  TempDir dir;
  // The .tif name sends the picture down the JPEG path. encode_jpeg is called directly below to
  // show it refuses this width, and the save must report that same text.
  auto wide = Image::blank(70000, 1, PixelLayout::Rgb, SampleDepth::U8);
  ASSERT_TRUE(wide);
  touch(dir.path() / "pano.tif");
  auto path = save_enhanced_copy(wide.value(), (dir.path() / "pano.tif").string(), std::nullopt);
  ASSERT_FALSE(path);
  auto said = encode_jpeg(wide.value());
  ASSERT_FALSE(said);
  EXPECT_EQ(path.error(), said.error().text);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"pano.tif"});
}

TEST(SaveEnhancedCopy, PngKeepsDepthAndAlphaWhileJpegDropsAlpha) {
  TempDir dir;
  const Image deep = fx::quadrants(24, 16, PixelLayout::Rgba, SampleDepth::U16);
  // A 16-bit RGBA picture saved under a PNG name decodes back with the same depth, layout and
  // pixel bytes.
  auto png = decode_from_memory(read_back(saved(deep, dir.path() / "a.png")), ImageFormat::Png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png.value().depth, SampleDepth::U16);
  EXPECT_EQ(png.value().layout, PixelLayout::Rgba);
  EXPECT_EQ(png.value().pixels, deep.pixels);

  const Image rgba = fx::quadrants(32, 32, PixelLayout::Rgba);
  const Bytes file = read_back(saved(rgba, dir.path() / "b.jpg"));
  auto jpeg = decode_from_memory(file, ImageFormat::Jpeg);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg.value().layout, PixelLayout::Rgb);
  // Alpha is dropped as stored: the transparent bottom half keeps its colours.
  const auto bottom_left = fx::mean_rgb(jpeg.value(), 2, 18, 14, 30);
  EXPECT_NEAR(bottom_left[2], 255, 6);
  EXPECT_NEAR(bottom_left[0], 0, 6);
  // Quality 92, colour at full resolution: the first luminance entry is 16 * 16 / 100 rounded.
  bool checked_quality = false, checked_sampling = false;
  // A raw byte scan. At the first quantisation marker, the table byte is at +4 and the first entry
  // at +5, which must be (256 + 50) / 100 = 3. At the frame header, the first component's sampling
  // byte is at +11, and the scan stops there.
  for (std::size_t i = 2; i + 8 < file.size(); ++i) {
    if (file[i] != 0xFF) continue;
    if (file[i + 1] == 0xDB && !checked_quality) {
      EXPECT_EQ(file[i + 4], 0);  // table 0, 8-bit
      EXPECT_EQ(file[i + 5], (16 * 16 + 50) / 100);
      checked_quality = true;
    }
    if (file[i + 1] == 0xC0) {
      EXPECT_EQ(file[i + 11], 0x11);
      checked_sampling = true;
      break;
    }
  }
  EXPECT_TRUE(checked_quality && checked_sampling);
}

TEST(SaveEnhancedCopy, CopiesTheModificationTimeToTheNanosecond) {
  TempDir dir;
  const fs::path photo = dir.path() / "IMG_5.jpg";
  touch(photo);
  // UTIME_OMIT leaves the access time alone; only the modification time is set, with a nanosecond
  // part the copy must match.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'234'567'890, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
  // Through a link, the time is the photo's, not the link's.
  const fs::path link = dir.path() / "link.jpg";
  fs::create_symlink(photo, link);
  for (const fs::path& recovered : {photo, link}) {
    SCOPED_TRACE(recovered);
    struct stat st {};
    ASSERT_EQ(::stat(saved(fx::quadrants(8, 8), recovered).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  }
}

TEST(SaveEnhancedCopy, APhotoDeletedSinceItWasReadStillGetsItsCopy) {
  TempDir dir;
  // The photo never exists, so there is no time to copy; the copy must still be saved as a JPEG,
  // with a time no earlier than the test's start.
  const std::time_t before = std::time(nullptr);
  const std::string path = saved(fx::quadrants(8, 8), dir.path() / "gone.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before);
  EXPECT_EQ(format_of(read_back(path)), ImageFormat::Jpeg);
}

TEST(SaveEnhancedCopy, SavesAtOnceIntoOneFolderNeverShareAName) {
  for (int round = 0; round < 20; ++round) {
    TempDir a, b, chosen;
    const Image image = fx::quadrants(64, 64);
    std::string first, second;
    // Two threads save copies of same-named photos into one folder at once and must end up with
    // the first two names, one each. Twenty rounds give a collision more chances to show.
    std::thread one([&] { first = saved(image, a.path() / "IMG_1.jpg", chosen.path().string()); });
    std::thread two([&] { second = saved(image, b.path() / "IMG_1.jpg", chosen.path().string()); });
    one.join();
    two.join();
    const std::set<std::string> want = {(chosen.path() / "IMG_1 (enhanced).jpg").string(),
                                        (chosen.path() / "IMG_1 (enhanced 2).jpg").string()};
    EXPECT_EQ((std::set<std::string>{first, second}), want);
  }
}

TEST(SaveEnhancedCopy, AWriteFailureWhileEncodingRemovesTheCopy) {
  TempDir dir;
  const Image photo = fx::noisy_photo(256, 256);
  // The picture is encoded in memory to show its file exceeds three 8192-byte pieces, so a limit
  // just above one piece is reached while encoding is still writing.
  auto whole = encode_jpeg(photo, {92, true});
  ASSERT_TRUE(whole);
  ASSERT_GT(whole.value().size(), 3u * 8192);
  // Starts as a success so it can be assigned inside the block; the block ends the limit before
  // the checks run.
  TextResult<std::string> path = std::string();
  {
    FileSizeLimit limit(8192 + 100);
    path = save_enhanced_copy(photo, (dir.path() / "big.jpg").string(), std::nullopt);
  }
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), IoError::from_errno(EFBIG).text());
  // Nothing remains: the partly written copy was removed.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(SaveEnhancedCopy, ALastFlushThatFailsLeavesThePartlyWrittenCopy) {
  TempDir dir;
  const Image photo = fx::noisy_photo(256, 256);
  auto whole = encode_jpeg(photo, {92, true});
  ASSERT_TRUE(whole);
  const std::size_t size = whole.value().size();
  // The encoder's last piece, short of a whole buffer, is what the final flush writes.
  ASSERT_GT(size % 8192, 10u);
  TextResult<std::string> path = std::string();
  {
    FileSizeLimit limit(size - 10);
    path = save_enhanced_copy(photo, (dir.path() / "big.jpg").string(), std::nullopt);
  }
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), IoError::from_errno(EFBIG).text());
  const fs::path left = dir.path() / "big (enhanced).jpg";
  ASSERT_TRUE(fs::exists(left));
  // The copy stays, cut at the limit, while the save still reports EFBIG.
  EXPECT_EQ(fs::file_size(left), size - 10);
}

}  // namespace
}  // namespace tsn
