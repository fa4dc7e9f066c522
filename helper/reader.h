// The privileged reader's command line, shared by the program and the app that starts it:
//   tsn-helper --device /dev/<whole disk> --socket <path> --uid <user id> --parent-pid <pid>
// in any order. The reader opens the disk read-only, drops to the user, creates the socket in
// the user's private folder and serves one connection of that user's process parent_pid.
// It exits 0 when the connection closes or the parent is gone, 1 after a reported failure
// ("tsn-helper: {}" on standard error).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace tsn {

inline constexpr std::string_view kReaderProgram = "tsn-helper";

struct ReaderArgs {
  std::string device;  // /dev/<kernel name> of a whole disk
  std::string socket;  // its folder must exist, be owned by uid and private to it
  uid_t uid = 0;       // the only user that may connect; the reader runs as this user
  pid_t parent_pid = 0;
};

// The arguments after the program name, or the message that refuses them.
TextResult<ReaderArgs> parse_reader_args(std::span<const std::string> args);

// The user the reader serves. Run through pkexec, that is the user who started pkexec
// (PKEXEC_UID, which pkexec sets itself in the environment it clears), and a --uid naming
// anyone else is refused: the command line is the caller's to choose, the variable is not.
// Otherwise it is --uid.
TextResult<uid_t> reader_user(const ReaderArgs& args, std::optional<std::string_view> pkexec_uid);

// The argument vector (without the program) that parse_reader_args reads back.
std::vector<std::string> reader_arguments(const ReaderArgs& args);

}  // namespace tsn
