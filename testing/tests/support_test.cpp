// The shared test support: a loop device holds the machine's lock for as long as it is
// attached and serves the image's bytes; programs run for fixtures report how they ended.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/loop_device.h"
#include "testing/run.h"
#include "testing/temp_dir.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

// Whether another holder could take the machine's loop-device lock at this moment.
bool lock_is_free() {
  // Opened without O_CREAT, so the check never makes the file; a missing file means nobody holds
  // the lock.
  const Fd fd(::open(testing::kLoopDeviceLock, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT;
  // flock locks taken through separate opens conflict even within one process, so this fails while
  // the LoopDevice here holds its lock. A lock taken here goes when fd closes on return.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

std::vector<std::uint8_t> noise(std::size_t n) {
  // A fixed seed gives the same bytes on each call.
  std::mt19937 rng(5);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(LoopDevice, HoldsTheMachineLockWhileAttachedAndServesTheImage) {
  if (!testing::can_attach_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
  testing::TempDir dir;
  const std::vector<std::uint8_t> image = noise(256 * 1024);
  testing::LoopDevice loop(dir.file("card.img", image), /*read_only=*/true);
  ASSERT_TRUE(loop.attached());
  EXPECT_TRUE(loop.path().starts_with("/dev/loop")) << loop.path();
  EXPECT_EQ("/dev/" + loop.kernel_name(), loop.path());
  EXPECT_FALSE(lock_is_free());

  const Fd device(::open(loop.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(device.get(), 0);
  std::vector<std::uint8_t> seen(image.size());
  // The whole image is read back from offset 0 through the device, not through the file.
  ASSERT_EQ(::pread(device.get(), seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
  EXPECT_TRUE(seen == image);
  // Read-only means the device itself refuses writes, whoever asks.
  int read_only = 0;
  ASSERT_EQ(::ioctl(device.get(), BLKROGET, &read_only), 0);
  EXPECT_EQ(read_only, 1);

  loop.detach();
  EXPECT_FALSE(loop.attached());
  EXPECT_TRUE(loop.path().empty());
  // detach() lets the lock go, so another holder could take it now.
  EXPECT_TRUE(lock_is_free());
}

TEST(LoopDevice, AnImageThatCannotBeOpenedLeavesTheLockFree) {
  if (!testing::can_attach_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
  testing::TempDir dir;
  // The open of the image fails, so the constructor lets go of the lock it had already taken.
  testing::LoopDevice loop(dir.path() / "missing.img");
  EXPECT_FALSE(loop.attached());
  EXPECT_TRUE(lock_is_free());
}

TEST(RunCommand, TellsHowTheProgramEnded) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    std::optional<std::string> output;
  };
  // Each case checks both calls. Trailing newline and space are trimmed, a nonzero exit drops the
  // partial output, a SIGKILL leaves no exit status, a missing program never starts, and an empty
  // argv is refused before spawning.
  const Case cases[] = {
      {{"printf", "a b\\n \\n"}, true, "a b"},
      {{"sh", "-c", "printf half; exit 3"}, false, std::nullopt},
      {{"sh", "-c", "kill -9 $$"}, false, std::nullopt},
      {{"tsn-no-such-program"}, false, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(nothing)" : c.argv.back());
    EXPECT_EQ(testing::run_command(c.argv), c.ok);
    EXPECT_EQ(testing::output_of(c.argv), c.output);
  }
}

TEST(TempDir, IsRemovedWithWhatItHolds) {
  fs::path kept;
  {
    testing::TempDir dir;
    kept = dir.path();
    fs::create_directories(dir.path() / "a" / "b");
    dir.file("a/b/c.bin", noise(10));
    // Taking write away from the top folder makes removal fail unless the destructor gives the
    // rights back first.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace tsn
