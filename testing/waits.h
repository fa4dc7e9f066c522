// Waits for what a thread or a child process does on its own time. How soon that comes depends
// on how busy the machine is, so a wait ends as soon as it has happened and its limit is only
// one against a hang: far beyond any busy machine, far short of the test runner's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tsn::testing {

inline constexpr std::chrono::minutes kHangLimit{10};

// Looks at done every step until it holds; false only when it still does not at the limit.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Whether a process has ended: gone, or only waiting to be reaped by whoever has it.
inline bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  // The state follows the name, which is in parentheses and may hold any character.
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

}  // namespace tsn::testing
