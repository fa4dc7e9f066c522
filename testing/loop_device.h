// Disk images attached as loop devices, for the tests that need a real block device. Every
// test run on this machine, from any build tree, takes one lock while it holds a device, so no
// two of them ever attach, list or mount devices at the same time and none sees another's
// card under a device name it has just let go of. Needs root and loop devices; callers skip
// without them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/fd.h"

namespace tsn::testing {

// The file every attachment on this machine locks (flock) while it holds its device.
inline constexpr const char* kLoopDeviceLock = "/tmp/tsn-loop-device.lock";

// Whether this process may attach loop devices at all: root, with the loop driver's control.
bool can_attach_loop_devices();

// An image file attached as a loop device, under the machine-wide lock; detached (and the lock
// let go) when the holder goes or detach() is called.
class LoopDevice {
 public:
  // Read-only, the device refuses writes whatever its user tries; attached() says whether the
  // image could be attached.
  explicit LoopDevice(const std::filesystem::path& image, bool read_only = false);
  ~LoopDevice() { detach(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool attached() const { return device_.get() >= 0; }
  // /dev/loop3, or empty when not attached.
  const std::string& path() const { return path_; }
  // The kernel name the drive list uses: loop3 for /dev/loop3.
  std::string kernel_name() const { return std::filesystem::path(path_).filename().string(); }
  void detach();

 private:
  Fd lock_;
  Fd device_;
  std::string path_;
};

// A small ext4 file system on a loop device, mounted on work/mnt; always unmounted and
// detached again.
class MountedLoop {
 public:
  explicit MountedLoop(const std::filesystem::path& work);
  ~MountedLoop();
  MountedLoop(const MountedLoop&) = delete;
  MountedLoop& operator=(const MountedLoop&) = delete;

  bool ready() const { return mounted_; }
  std::string bsd() const { return loop_ ? loop_->kernel_name() : std::string(); }
  const std::filesystem::path& mount_point() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  std::unique_ptr<LoopDevice> loop_;
  bool mounted_ = false;
};

}  // namespace tsn::testing
