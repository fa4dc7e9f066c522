// Card images attached as loop devices on this machine: they appear in the drive list while
// attached and folders on them lead back to them. Needs root and loop devices (as in CI);
// skipped elsewhere.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/mounts.h"
#include "testing/loop_device.h"
#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

// An image file attached as a loop device, and mounted when asked; all undone on the way out.
class AttachedImage {
 public:
  AttachedImage() = default;
  AttachedImage(const AttachedImage&) = delete;
  AttachedImage& operator=(const AttachedImage&) = delete;
  ~AttachedImage() {
    if (mounted_) testing::run_command({"/usr/bin/umount", mount_dir().string()});
  }

  fs::path image() const { return dir_.path() / "card.img"; }
  fs::path mount_dir() const { return dir_.path() / "mnt"; }

  bool attach() {
    device_.emplace(image());
    return device_->attached();
  }

  void detach() { device_.reset(); }

  bool mount() {
    fs::create_directory(mount_dir());
    mounted_ = testing::run_command({"/usr/bin/mount", device_->path(), mount_dir().string()});
    return mounted_;
  }

  // The kernel name the drive list and folder to drive use: loop3 for /dev/loop3.
  std::string kernel_name() const { return device_ ? device_->kernel_name() : std::string(); }

 private:
  testing::TempDir dir_;
  std::optional<testing::LoopDevice> device_;
  bool mounted_ = false;
};

std::optional<SourceInfo> listed_as(const std::string& id) {
  const std::vector<SourceInfo> disks = list_disks();
  auto it =
      std::find_if(disks.begin(), disks.end(), [&](const SourceInfo& d) { return d.id == id; });
  if (it == disks.end()) return std::nullopt;
  return *it;
}

TEST(AttachedImage, AFat32CardImageIsListedWhileAttached) {
  if (!testing::can_attach_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
  AttachedImage card;
  // A label of this process's own, so the same test run from another build tree at the same
  // time, which may take the loop device just freed, is not mistaken for this card.
  const std::string label = "TSN" + std::to_string(getpid() % 100000000);
  ASSERT_TRUE(testing::run_command(
      {"/usr/sbin/mkfs.fat", "-C", "-F", "32", "-n", label, card.image().string(), "65536"}));
  ASSERT_TRUE(card.attach());
  const std::string id = card.kernel_name();

  std::optional<SourceInfo> listed = listed_as(id);
  ASSERT_TRUE(listed.has_value()) << id;
  EXPECT_EQ(listed->name, label);
  EXPECT_EQ(listed->kind, SourceKind::DiskImage);
  EXPECT_EQ(listed->detail, "Disk image \u00B7 FAT32");
  EXPECT_EQ(listed->chance, Chance::High);
  EXPECT_EQ(listed->total, 64u << 20);
  EXPECT_FALSE(listed->internal);

  card.detach();
  // Tests running beside this one may attach images of their own, even under the same name.
  const std::optional<SourceInfo> after = listed_as(id);
  EXPECT_FALSE(after && after->name == label) << id;
}

TEST(AttachedImage, AFolderOnAMountedImageLeadsToItsLoopDevice) {
  if (!testing::can_attach_loop_devices() || !fs::exists("/usr/sbin/mkfs.ext4")) {
    GTEST_SKIP() << "needs root, loop devices and mkfs.ext4";
  }
  AttachedImage card;
  ASSERT_TRUE(testing::run_command(
      {"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", "TSNDEST", card.image().string(), "16M"}));
  ASSERT_TRUE(card.attach());
  if (!card.mount()) GTEST_SKIP() << "this kernel cannot mount ext4 here";
  const fs::path folder = card.mount_dir() / "Recovered" / "2024";
  fs::create_directories(folder);

  EXPECT_EQ(device_for_path(folder.string()), card.kernel_name());
  EXPECT_EQ(mount_point_for_path(folder.string()), card.mount_dir().string());

  // A loop device that another test has just let go of can still answer with its old
  // contents for a moment, which hides the label; the next look sees the new image.
  std::optional<SourceInfo> listed;
  testing::eventually(
      [&] {
        listed = listed_as(card.kernel_name());
        return !listed || listed->name == "TSNDEST";
      },
      std::chrono::milliseconds(200));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->name, "TSNDEST");
  EXPECT_EQ(listed->detail, "Disk image \u00B7 ext4");
  EXPECT_EQ(listed->chance, Chance::Good);
  EXPECT_TRUE(listed->used.has_value());
}

TEST(ThisComputer, ItsOwnDriveIsTheDiskThatHoldsTheRoot) {
  const std::vector<SourceInfo> disks = list_disks();
  if (disks.empty() || !disks.back().internal) GTEST_SKIP() << "no block device holds /";
  EXPECT_EQ(
      std::count_if(disks.begin(), disks.end(), [](const SourceInfo& d) { return d.internal; }), 1);
  EXPECT_EQ(disks.back().kind, SourceKind::ThisMac);
  EXPECT_EQ(device_for_path("/"), disks.back().id);
}

}  // namespace
}  // namespace tsn
