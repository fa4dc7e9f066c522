#include "app/restart.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/io_error.h"

namespace tsn {

RestartCommand restart_command_at_start(int argc, char** argv) {
  RestartCommand command;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  command.program = ec ? (argc > 0 ? argv[0] : "") : exe.string();
  command.args.assign(argv, argv + argc);
  return command;
}

std::string restart_process(const RestartCommand& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Every descriptor of this program is close-on-exec, so the new start owns nothing of the
  // old one: not the window's display connection, not the single-instance socket.
  ::execv(command.program.c_str(), argv.data());
  return IoError::from_errno(errno).text();
}

}  // namespace tsn
