// Programs that tests start to make their fixtures or set the machine up: found on the PATH,
// no shell, run to their end.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tsn::testing {

// Whether the program ran and exited with status 0.
bool run_command(const std::vector<std::string>& argv);

// The program's standard output without its trailing line ends and blanks, or none when it
// could not start or did not exit with status 0.
std::optional<std::string> output_of(const std::vector<std::string>& argv);

}  // namespace tsn::testing
