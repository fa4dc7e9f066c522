// Environment variables set for one test and put back afterwards.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace tsn::test {

// Each name's value from before its first set() is kept and put back when the ScopedEnv ends. A
// name that was unset then is unset again. Copying is deleted so that no two objects restore the
// same names.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) put(name, value);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set() of a name records the old value, so later set() calls on the same name
    // still restore the value from before the test.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tsn::test
