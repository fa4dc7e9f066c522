// The real dispatcher's stdio host (tsn-bridge-stdio) run as a child, driven line by line as
// the page drives it, for benchmarks that measure the whole backend process from outside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tsn::bench {

struct Host {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  bool started() const { return pid >= 0 && in != nullptr && out != nullptr; }
};

// Starts the host; with cap_mb it may map no more than that, so an older build cannot take
// the machine's memory.
Host start_host(const std::string& bridge, std::optional<std::uint64_t> cap_mb);

// One line of any length, without its newline; false at the end of the output.
bool read_line(FILE* in, std::string& line);

void send(FILE* out, const nlohmann::json& message);

// Scans the image to "done" and asks for its file list once, with the calls' ids 1 and 2. The
// scan_files reply's line, or nullopt when the scan failed or stopped or the host ended first;
// on_line sees every line the host printed before it.
std::optional<std::string> scan_file_list(
    Host& host, const std::string& image,
    const std::function<void(const std::string&)>& on_line = nullptr);

// What the host's process came to once it has ended.
struct HostEnd {
  bool exited_cleanly = false;
  double peak_mb = 0;
};

// Closes the host's input, reads what is left of its output and waits for it to end.
HostEnd end_host(Host& host);

}  // namespace tsn::bench
