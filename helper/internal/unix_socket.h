// What both ends of the reader's connection share: its address and whole sends.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/io_error.h"

namespace tsn {

// A path that does not fit sun_path with its terminator, or holds a NUL, is refused rather
// than cut short: a shortened path would name some other file.
Result<sockaddr_un> unix_address(const std::string& path);

// The whole buffer or the error, with MSG_NOSIGNAL: a peer gone away gives EPIPE here, never
// the signal that would end the process.
Status send_all(int fd, std::span<const std::uint8_t> buf);

}  // namespace tsn
