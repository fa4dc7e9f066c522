// The seams between drive access and the machine it runs on. Everything that reads /proc,
// /sys or /dev, starts a tool or asks a file system for its free space goes through a
// Machine, so tests can stand a recorded machine in for the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn {

struct ProgramOutput {
  int exit_status = 0;
  std::string out;
};

// How long one run of a drive tool may take. A failing card can hold a tool that reads it for
// as long as the kernel keeps retrying, and the drive list must not wait on it that long.
inline constexpr std::chrono::milliseconds kProgramTimeout{5'000};

// Runs a drive tool through run_process: argv[0] is an absolute path, standard error goes to
// /dev/null and standard output is collected. None when it cannot be started, is killed by a
// signal, writes more than max_output bytes or has not ended within the timeout; it and
// whatever it started are then killed and it is reaped.
std::optional<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout = kProgramTimeout,
                                         std::size_t max_output = 16u << 20);

// A small file of the kernel's (mount table, sysfs attribute) read whole; none when it cannot
// be read or is longer than max_size.
std::optional<std::string> read_text_file(const std::string& path,
                                          std::size_t max_size = 16u << 20);

// The canonical form of an existing path (symbolic links and ".." resolved), or none.
std::optional<std::string> system_real_path(const std::string& path);

// Bytes available to unprivileged users on the file system that holds a folder, or none.
std::optional<std::uint64_t> system_free_space(const std::string& folder);

struct Machine {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  std::string dev_root = "/dev";
  std::function<std::optional<std::string>(const std::string&)> real_path = system_real_path;
  std::function<std::optional<ProgramOutput>(const std::vector<std::string>&)> run =
      [](const std::vector<std::string>& argv) { return run_program(argv); };
  std::function<std::optional<std::uint64_t>(const std::string&)> free_space = system_free_space;

  // The device node of a kernel device name ("sdb", "mmcblk0p1").
  std::string device_path(std::string_view name) const {
    return dev_root + "/" + std::string(name);
  }
};

// The machine this process runs on.
const Machine& this_machine();

}  // namespace tsn
