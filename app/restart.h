// Starting this program again in place of the running one, once an update has put a new one
// where it was.
#pragma once

#include <string>
#include <vector>

namespace tsn {

// The program as it was started: its executable's path and its arguments. Taken at start-up:
// once an update has swapped the installed tree, the running executable's own name points at
// the old, removed file, while the path it was found at holds the new one.
struct RestartCommand {
  std::string program;
  std::vector<std::string> args;  // argv[0] included
};
RestartCommand restart_command_at_start(int argc, char** argv);

// Replaces this process with a fresh start of the program. Returns only when that could not be
// done, with the system's description of why.
std::string restart_process(const RestartCommand& command);

}  // namespace tsn
