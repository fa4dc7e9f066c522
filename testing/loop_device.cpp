#include "testing/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testing/run.h"

namespace tsn::testing {

namespace fs = std::filesystem;

namespace {

// Opened without O_CREAT first: in a sticky folder such as /tmp the system refuses even root
// an O_CREAT open of a file that another user made, which a run as another user may have.
Fd lock_machine_wide() {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  Fd fd(::open(kLoopDeviceLock, flags));
  if (fd.get() < 0 && errno == ENOENT) fd = Fd(::open(kLoopDeviceLock, flags | O_CREAT, 0644));
  if (fd.get() < 0) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fd();
  }
  return fd;
}

// Binds file to the first free loop device and answers it. Another program may take the free
// device between asking for it and binding it, so a few are tried.
Fd bind_free_device(int file, std::string& path) {
  const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0) return Fd();
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0) return Fd();
    const std::string dev = "/dev/loop" + std::to_string(n);
    Fd fd(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) continue;
    if (::ioctl(fd.get(), LOOP_SET_FD, file) == 0) {
      path = dev;
      return fd;
    }
  }
  return Fd();
}

}  // namespace

bool can_attach_loop_devices() {
  return ::geteuid() == 0 && ::access("/dev/loop-control", F_OK) == 0;
}

LoopDevice::LoopDevice(const fs::path& image, bool read_only) {
  if (!can_attach_loop_devices()) return;
  lock_ = lock_machine_wide();
  if (lock_.get() < 0) return;
  // The device takes the file's own mode: opened read-only, the device is read-only.
  const Fd file(::open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (file.get() >= 0) device_ = bind_free_device(file.get(), path_);
  if (device_.get() < 0) lock_.reset();
}

void LoopDevice::detach() {
  if (device_.get() >= 0) (void)::ioctl(device_.get(), LOOP_CLR_FD, 0);
  device_.reset();
  path_.clear();
  lock_.reset();
}

MountedLoop::MountedLoop(const fs::path& work) : mount_point_(work / "mnt") {
  const fs::path image = work / "disk.img";
  { std::ofstream(image).close(); }
  fs::resize_file(image, 32u << 20);
  if (!run_command({"mkfs.ext4", "-q", "-F", image.string()})) return;
  loop_ = std::make_unique<LoopDevice>(image);
  if (!loop_->attached()) return;
  fs::create_directories(mount_point_);
  mounted_ = ::mount(loop_->path().c_str(), mount_point_.c_str(), "ext4", 0, nullptr) == 0;
}

MountedLoop::~MountedLoop() {
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace tsn::testing
