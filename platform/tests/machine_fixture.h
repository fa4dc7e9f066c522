// A recorded machine for drive-access tests: a temporary folder standing in for /proc, /sys
// and /dev, with files and relative symbolic links laid out as the kernel lays them out.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine.h"

namespace tsn::test {

class FakeMachineRoot {
 public:
  FakeMachineRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tsn-platform-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~FakeMachineRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeMachineRoot(const FakeMachineRoot&) = delete;
  FakeMachineRoot& operator=(const FakeMachineRoot&) = delete;

  // Writes a file below the root ("sys/block/sdb/removable").
  void file(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
  // A symbolic link at rel whose target is written relative to the link, as sysfs does.
  void link(const std::string& rel, const std::string& target_rel) const {
    std::filesystem::path at = root_ / rel;
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_directories(root_ / target_rel);
    std::filesystem::create_symlink(std::filesystem::relative(root_ / target_rel, at.parent_path()),
                                    at);
  }

  // Roots pointed at this folder; no tool runs and no file system has free space unless a
  // test says so.
  Machine machine() const {
    Machine m;
    m.proc_root = (root_ / "proc").string();
    m.sys_root = (root_ / "sys").string();
    m.dev_root = (root_ / "dev").string();
    m.real_path = [](const std::string& p) -> std::optional<std::string> { return p; };
    m.run = [](const std::vector<std::string>&) -> std::optional<ProgramOutput> {
      return std::nullopt;
    };
    m.free_space = [](const std::string&) -> std::optional<std::uint64_t> { return std::nullopt; };
    return m;
  }

  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace tsn::test
