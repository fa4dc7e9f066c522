/*
 * Runs an external image tool in a limited child process to size and convert photos the engine
 * cannot decode, and turns how it ends into a verdict on a found file. preview_with_sips drives
 * the path: it copies the file's bytes into fresh private files in the cache's previews folder,
 * calls run_sips twice (a size query, then a JPEG conversion), reads the JPEG back and removes the
 * exchange files once the runs are over or have failed. run_sips forks and has exec_child set up
 * descriptors, a process group and resource limits before exec. It then collects standard output
 * until the wall-clock deadline, killing the child's group when the deadline passes. The only
 * shared state is the atomic counter that keeps exchange file names apart across threads.
 */
#include "app/scan/image_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/scan/file_io.h"
#include "engine/verify.h"

namespace tsn {
namespace {

// needs_sips compares exactly, so an upper-case extension or one with its dot does not match.
constexpr std::array<std::string_view, 16> kToolExts{"heic", "heif", "avif", "cr3", "cr2", "nef",
                                                     "nrw",  "arw",  "srf",  "sr2", "dng", "raf",
                                                     "orf",  "rw2",  "pef",  "srw"};

// The tool's exit statuses.
constexpr int kToolUndecodable = 1;

// The tool's answers are a few lines; anything beyond this is not read.
constexpr std::size_t kMaxOutput = 64 * 1024;

// What one decode may take of the machine: CPU seconds beyond the wall-clock limit cannot be
// used anyway, the JPEG it writes is small, and a decoder has no business opening files.
constexpr rlim_t kCpuSeconds = 120;
constexpr rlim_t kMaxFileBytes = 256ull << 20;
// Builds that define TSN_IMGTOOL_NO_ADDRESS_LIMIT leave the child's address space unlimited.
constexpr rlim_t kMaxAddressSpace = 4ull << 30;
constexpr rlim_t kMaxOpenFiles = 64;

std::atomic<std::uint64_t> sips_counter{0};

// Soft and hard limit are set alike, so an unprivileged child cannot raise them again; a failing
// setrlimit is ignored and the child runs without that limit.
void set_limit(int resource, rlim_t value) {
  rlimit lim{value, value};
  ::setrlimit(resource, &lim);
}

void close_from(int first) {
  // Closes every descriptor from first up in one call; where that call fails, the loop closes each
  // number up to the open-file limit, or up to 1024 when sysconf gives none.
  if (::syscall(SYS_close_range, first, ~0u, 0) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// Between fork and exec only async-signal-safe calls: the child of a threaded program.
[[noreturn]] void exec_child(const char* program, char* const* argv, int null_fd, int out_fd) {
  ::setpgid(0, 0);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  // Runs after the dup2 calls so descriptors 0 to 2 survive, and before RLIMIT_NOFILE is lowered;
  // the original pipe and /dev/null descriptors go too.
  close_from(3);
  set_limit(RLIMIT_CPU, kCpuSeconds);
  set_limit(RLIMIT_FSIZE, kMaxFileBytes);
  set_limit(RLIMIT_NOFILE, kMaxOpenFiles);
  set_limit(RLIMIT_CORE, 0);
#ifndef TSN_IMGTOOL_NO_ADDRESS_LIMIT
  set_limit(RLIMIT_AS, kMaxAddressSpace);
#else
  (void)kMaxAddressSpace;
#endif
  // The child inherits the forking thread's signal mask; clearing it lets the tool receive signals
  // that thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(program, argv);
  ::_exit(127);
}

// The exchange files hold the user's photos: private to the user, and always new files of
// this attempt, so that a name planted in the cache folder (a link, an older file) is never
// written through.
int create_private(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only an interrupted open is retried; any other failure returns -1 with errno left for the
    // caller.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool write_new_file(const std::filesystem::path& path, const Bytes& bytes) {
  const int fd = create_private(path);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  // The close result is checked as well, since a write error can surface there; a partly written
  // file is not removed here.
  return ::close(fd) == 0 && written;
}

// Bytes that are not UTF-8 become U+FFFD, so the output is always valid text.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // A stray continuation byte (len stays 0) or a lead byte needing more bytes than remain is
    // invalid at once, so the loop below never reads past the end.
    bool valid = len != 0 && i + len <= in.size();
    std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, values beyond U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, below 0x80, so C0 becomes U+FFFD; 80 then matches no lead pattern and becomes another; C3
    // A9 gives 0xE9 and is copied as is.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a valid sequence right after a bad byte is still kept.
      ++i;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so v stays small enough that the next multiply cannot wrap.
    // "4294967296" gives nullopt, "+7" gives 7, "+" and "" give nullopt.
    if (v > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void remove_quietly(const std::filesystem::path& p) {
  ::unlink(p.c_str());
}

bool is_heif_family(std::string_view ext) {
  return ext == "heic" || ext == "heif" || ext == "avif";
}

}  // namespace

bool needs_sips(std::string_view ext) {
  return std::find(kToolExts.begin(), kToolExts.end(), ext) != kToolExts.end();
}

std::optional<std::uint32_t> parse_sips_size(std::string_view output, std::string_view key) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // Only a prefix match; the ':' check below keeps "pixelWidthX: 5" from counting as pixelWidth.
    // "  pixelWidth: 4032\r" yields 4032.
    if (line.substr(0, key.size()) != key) continue;
    line = trim(line.substr(key.size()));
    if (line.empty() || line.front() != ':') continue;
    // A line with the key but no valid number falls through to later lines.
    if (auto v = parse_u32(trim(line.substr(1)))) return v;
  }
  return std::nullopt;
}

ToolRun run_sips(const ImageToolConfig& tool, const std::vector<std::string>& args) {
  ToolRun run;
  // Without a configured program nothing starts and the run is returned as constructed.
  if (tool.program.empty()) return run;

  // argv points into storage's strings, so storage must outlive the exec; both are built before
  // fork because the child may only make async-signal-safe calls.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(tool.program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return run;
  int out[2];
  // O_CLOEXEC keeps these descriptors out of children that other threads fork meanwhile; dup2 in
  // the child clears the flag on the copies at 0 to 2.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return run;
  }
  const pid_t pid = ::fork();
  // exec_child never returns; the parent then drops its write end, without which the read below
  // would never see end of output.
  if (pid == 0) exec_child(argv[0], argv.data(), null_fd, out[1]);
  ::close(null_fd);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return run;
  }
  // The child's own group, so a kill also reaches whatever it started.
  ::setpgid(pid, pid);

  const auto deadline = std::chrono::steady_clock::now() + tool.timeout;
  bool timed_out = false;
  std::string collected;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Each poll waits at most one second, and the time left is recomputed every round.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output: the tool has closed it, normally by ending
    // Output beyond 64 KiB is still read and dropped, so a talkative child does not block on a
    // full pipe.
    if (collected.size() < kMaxOutput) {
      collected.append(
          buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - collected.size()));
    }
  }
  ::close(out[0]);

  int status = 0;
  if (!timed_out) {
    // The output closed; the tool should be ending. Wait for it within what is left.
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      // A waitpid error other than EINTR returns the run unchanged, without killing the child.
      if (r < 0 && errno != EINTR) return run;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reaps the killed child so none lingers; a timed-out run is returned unchanged.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return run;
  }
  // Exit 0 gives Done with the output, exit kToolUndecodable gives Undecodable; any other code or
  // a signal leaves the run unchanged.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.end = ToolRun::End::Done;
    run.output = to_valid_utf8(collected);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kToolUndecodable) {
    run.end = ToolRun::End::Undecodable;
  }
  return run;
}

std::uint8_t preview_with_sips(const Source& source, const FoundFile& file,
                               const std::filesystem::path& cache_dir, std::uint32_t px,
                               PreviewImage& image, const ImageToolConfig& tool) {
  // Cheap refusals come first: an extension outside the list, a file over kImageToolMaxFile, or
  // one already Damaged returns kNoVerdict before any read.
  if (!needs_sips(file.ext) || file.size > kImageToolMaxFile ||
      file.condition == Condition::Damaged) {
    return kNoVerdict;
  }
  // The engine's own check runs before any copy; Damaged there returns 1 without starting the
  // tool.
  if (verify_found_file(source, file) == Condition::Damaged) return 1;
  auto bytes = read_found_file(source, file);
  if (!bytes.ok()) return kNoVerdict;

  // Only undecodable data says something about the file; everything else leaves it undecided.
  const std::uint8_t undecodable = is_heif_family(file.ext) ? 1 : kNoVerdict;

  const auto folder = cache_dir / "previews";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && !std::filesystem::is_directory(folder)) return kNoVerdict;

  // With the process id this makes each attempt's stem distinct, for example 4711-0 then 4711-1,
  // across threads and processes sharing the cache.
  const std::uint64_t n = sips_counter.fetch_add(1);
  const auto stem = fmt::format("{}-{}", ::getpid(), n);
  const auto input = folder / fmt::format("{}.{}", stem, file.ext);
  const auto output = folder / fmt::format("{}.jpg", stem);
  if (!write_new_file(input, bytes.value())) return kNoVerdict;
  // Frees the copy before the runs, each of which may last up to the timeout.
  bytes.value().clear();
  bytes.value().shrink_to_fit();
  // The tool writes into the output file made here, so it too is private and new.
  const int output_fd = create_private(output);
  if (output_fd < 0) {
    remove_quietly(input);
    return kNoVerdict;
  }
  ::close(output_fd);

  const auto cleanup = [&] {
    remove_quietly(input);
    remove_quietly(output);
  };
  const auto failed = [&](const ToolRun& run) {
    cleanup();
    return run.end == ToolRun::End::Undecodable ? undecodable : kNoVerdict;
  };

  // A failing size query skips the conversion; its output is parsed only after the conversion
  // succeeds.
  const ToolRun size = run_sips(tool, {"-g", "pixelWidth", "-g", "pixelHeight", input.string()});
  if (size.end != ToolRun::End::Done) return failed(size);
  const ToolRun conversion = run_sips(tool, {"-s", "format", "jpeg", "-Z", std::to_string(px),
                                             input.string(), "--out", output.string()});
  if (conversion.end != ToolRun::End::Done) return failed(conversion);
  // The read is capped at kMaxFileBytes, the same size the child may write.
  auto jpeg = read_file_bytes(output, kMaxFileBytes);
  cleanup();
  if (!jpeg || jpeg->empty()) return kNoVerdict;

  // An existing JPEG in image is kept; width and height change only for lines that parse, so
  // earlier values survive a missing key.
  if (!image.jpeg) image.jpeg = std::move(*jpeg);
  if (auto w = parse_sips_size(size.output, "pixelWidth")) image.width = *w;
  if (auto h = parse_sips_size(size.output, "pixelHeight")) image.height = *h;
  // 0 is returned once a non-empty JPEG came back, even when image already held one.
  return 0;
}

}  // namespace tsn
