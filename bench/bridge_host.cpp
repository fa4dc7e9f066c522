/*
 * Runs the bridge executable as a child joined by two pipes, writes JSON requests to its input one
 * per line and reads its output line by line. scan_file_list sends a scan, watches its progress
 * events and, once the scan is done, asks for its file list; end_host closes the input, drains the
 * output and reaps the child to report how it exited and its peak memory.
 */
#include "bench/bridge_host.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace tsn::bench {

Host start_host(const std::string& bridge, std::optional<std::uint64_t> cap_mb) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  // In the child the pipe ends become standard input and output; the O_CLOEXEC originals close at
  // exec, and _exit(127) follows only when exec fails.
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    if (cap_mb) {
      // Megabytes to bytes for the address-space limit, e.g. 512 becomes 536870912.
      const rlim_t limit = *cap_mb << 20;
      const rlimit lim{limit, limit};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    ::execl(bridge.c_str(), bridge.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent keeps the other two ends, wrapped as streams for line reads and JSON writes.
  return {pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r")};
}

bool read_line(FILE* in, std::string& line) {
  line.clear();
  char buf[1 << 16];
  while (std::fgets(buf, sizeof buf, in) != nullptr) {
    const std::size_t n = std::strlen(buf);
    // A line longer than the buffer arrives over several fgets calls and is joined here until its
    // newline.
    if (n > 0 && buf[n - 1] == '\n') {
      line.append(buf, n - 1);
      return true;
    }
    line.append(buf, n);
  }
  // A last line without a newline is still returned; an empty read at end of file gives false.
  return !line.empty();
}

void send(FILE* out, const nlohmann::json& message) {
  const std::string text = message.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::optional<std::string> scan_file_list(Host& host, const std::string& image,
                                          const std::function<void(const std::string&)>& on_line) {
  send(host.in, {{"id", 1},
                 {"cmd", "start_scan"},
                 {"args", {{"target", {{"type", "image"}, {"path", image}}}}}});
  std::string line;
  std::optional<std::uint64_t> scan_id;
  while (read_line(host.out, line)) {
    // The reply to request 2 ends the call before on_line, so on_line never sees it.
    if (line.starts_with(R"({"id":2,)")) return line;
    if (on_line) on_line(line);
    if (line.starts_with(R"({"id":1,)")) {
      // Request 1's reply carries the new scan's id under ok; scan_files is sent only once that id
      // has arrived and a done phase is seen.
      scan_id = nlohmann::json::parse(line)["ok"].get<std::uint64_t>();
    } else if (line.starts_with(R"({"event":"scan-progress")")) {
      const auto phase = nlohmann::json::parse(line)["payload"]["phase"];
      if (phase == "error" || phase == "stopped") return std::nullopt;
      if (phase == "done" && scan_id) {
        send(host.in, {{"id", 2}, {"cmd", "scan_files"}, {"args", {{"scanId", *scan_id}}}});
      }
    }
  }
  return std::nullopt;
}

HostEnd end_host(Host& host) {
  HostEnd end;
  if (host.in != nullptr) std::fclose(host.in);
  host.in = nullptr;
  std::string line;
  if (host.out != nullptr) {
    // Output is drained to its end so the child does not stay blocked writing to a full pipe while
    // the parent waits for it.
    while (read_line(host.out, line)) {
    }
    std::fclose(host.out);
    host.out = nullptr;
  }
  int status = 0;
  rusage usage{};
  if (host.pid >= 0 && ::wait4(host.pid, &status, 0, &usage) == host.pid) {
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
    end.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    end.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  host.pid = -1;
  return end;
}

}  // namespace tsn::bench
