#include "app/restart.h"

#include <filesystem>
#include <system_error>

#include "platform/process.h"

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
  // The new start owns nothing of the old one: not the window's display connection, not the
  // single-instance socket.
  return replace_this_program(command.program, command.args).text();
}

}  // namespace tsn
