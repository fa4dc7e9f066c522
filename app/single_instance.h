// One running Tessarin per user and data folder. The first start listens on an abstract Unix
// socket (no session bus is needed); a second start hands its arguments over and exits.
// Abstract names are open to every local user, so each side checks that the other is the same
// user before it trusts the connection.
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
  // The launcher's activation token (Wayland) or startup id (X11), so that the running window
  // may take the focus; empty when the start had none.
  std::string activation_token;
};

class SingleInstance {
 public:
  enum class Role { First, Handed, Failed };

  // Claims the name, or hands args, cwd and the token to this user's process that holds it.
  // A name held by another user is not answered: this start runs on its own (Failed).
  static SingleInstance claim(const std::string& name, const std::vector<std::string>& args,
                              const std::string& cwd, const std::string& activation_token = {});

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  // The listening socket (non-blocking) for the first start's event loop; -1 otherwise.
  int fd() const { return fd_; }
  // Takes one waiting second start, if any, and answers it so that it can exit. The read is
  // bounded in time and size: a peer that does not finish its message soon is dropped
  // unanswered. It may still wait that long, so the window's loop does not call it.
  std::optional<SecondStart> accept_one();

 private:
  SingleInstance(Role role, int fd) : role_(role), fd_(fd) {}
  Role role_;
  int fd_;
};

}  // namespace tsn
