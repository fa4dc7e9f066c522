// One running Tessarin per user and data folder. The first start listens on an abstract Unix
// socket (no session bus is needed); a second start hands its arguments over and exits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn {

// The abstract socket's name: the identifier, the user and a digest of the data folder.
std::string instance_socket_name(std::string_view identifier, std::string_view user,
                                 const std::filesystem::path& data_dir);

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Role { First, Handed, Failed };

  // Claims the name, or hands args and cwd to the process that holds it.
  static SingleInstance claim(const std::string& name, const std::vector<std::string>& args,
                              const std::string& cwd);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  // The listening socket (non-blocking) for the first start's event loop; -1 otherwise.
  int fd() const { return fd_; }
  // Takes one waiting second start, if any; answers it so that it can exit.
  std::optional<SecondStart> accept_one();

 private:
  SingleInstance(Role role, int fd) : role_(role), fd_(fd) {}
  Role role_;
  int fd_;
};

}  // namespace tsn
