#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tsn {

void log_error(std::string_view what, std::string_view why) noexcept {
  // Built on the stack: the error being logged may be that memory ran out.
  std::array<char, 1024> line;
  std::size_t used = 0;
  const auto add = [&](std::string_view part) {
    const std::size_t n = std::min(part.size(), line.size() - 1 - used);
    std::memcpy(line.data() + used, part.data(), n);
    used += n;
  };
  add("tessarin: ");
  add(what);
  add(": ");
  add(why);
  line[used++] = '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), used);
}

}  // namespace tsn
