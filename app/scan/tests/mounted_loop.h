// A real drive for tests that need one: a small ext4 file system on a loop device, mounted on
// a temporary folder. Needs root and loop devices; callers skip without them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tsn::testing {

// Runs a program and answers its standard output, or none when it failed.
inline std::optional<std::string> output_of(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A small ext4 file system on a loop device, mounted on a temporary folder; always unmounted
// and detached again.
class MountedLoop {
 public:
  explicit MountedLoop(const std::filesystem::path& work) : mount_point_(work / "mnt") {
    const std::filesystem::path image = work / "disk.img";
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 32u << 20);
    if (!output_of({"mkfs.ext4", "-q", "-F", image.string()})) return;
    auto dev = output_of({"losetup", "--find", "--show", image.string()});
    if (!dev || dev->rfind("/dev/", 0) != 0) return;
    device_ = *dev;
    std::filesystem::create_directories(mount_point_);
    if (::mount(device_.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) != 0) return;
    mounted_ = true;
  }
  ~MountedLoop() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    if (!device_.empty()) (void)output_of({"losetup", "--detach", device_});
  }
  bool ready() const { return mounted_; }
  std::string bsd() const { return std::filesystem::path(device_).filename().string(); }
  const std::filesystem::path& mount_point() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  std::string device_;
  bool mounted_ = false;
};

}  // namespace tsn::testing
