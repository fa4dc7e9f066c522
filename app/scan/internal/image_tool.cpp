#include "app/scan/internal/image_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "base/file_io.h"
#include "base/text.h"
#include "engine/verify.h"
#include "platform/process.h"

namespace tsn {
namespace {

// The tool's exit statuses.
constexpr int kToolUndecodable = 1;

// The tool's answers are a few lines; anything beyond this is not read.
constexpr std::size_t kMaxOutput = 64 * 1024;

// What one decode may take of the machine: CPU seconds beyond the wall-clock limit cannot be
// used anyway, the JPEG it writes is small, and a decoder has no business opening files.
constexpr ProcessLimits kToolLimits{
    .cpu_seconds = 120,
    .file_bytes = 256ull << 20,
#ifndef TSN_IMGTOOL_NO_ADDRESS_LIMIT
    .address_space = 4ull << 30,
#endif
    .open_files = 64,
};

std::atomic<std::uint64_t> image_tool_counter{0};

// The exchange files hold the user's photos: private to the user, and always new files of
// this attempt, so that a name planted in the cache folder (a link, an older file) is never
// written through.
int create_private(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = create_private(path);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  return ::close(fd) == 0 && written;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto v = parse_decimal(s);
  if (!v || *v > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

void remove_quietly(const std::filesystem::path& p) {
  ::unlink(p.c_str());
}

}  // namespace

bool needs_image_tool(std::string_view ext) {
  return image_tool_decodes(ext);
}

std::optional<std::uint32_t> parse_image_tool_size(std::string_view output, std::string_view key) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string whole = trim(line);
    if (std::string_view(whole).substr(0, key.size()) != key) continue;
    const std::string rest = trim(std::string_view(whole).substr(key.size()));
    if (rest.empty() || rest.front() != ':') continue;
    if (auto v = parse_u32(trim(std::string_view(rest).substr(1)))) return v;
  }
  return std::nullopt;
}

ToolRun run_image_tool(const ImageToolConfig& tool, const std::vector<std::string>& args) {
  ToolRun run;
  if (tool.program.empty()) return run;
  const ProgramLaunch launch{tool.program.string(), args, {}, kToolLimits, tool.timeout};
  const ProcessRun process = run_process(launch, {kMaxOutput, 0, OverflowPolicy::Keep});
  if (process.exited_with(0)) {
    run.end = ToolRun::End::Done;
    run.output = utf8_lossy(process.out);
  } else if (process.exited_with(kToolUndecodable)) {
    run.end = ToolRun::End::Undecodable;
  }
  return run;
}

std::optional<Condition> preview_with_image_tool(const Source& source, const FoundFile& file,
                                                 const std::filesystem::path& cache_dir,
                                                 std::uint32_t px, PreviewImage& image,
                                                 const ImageToolConfig& tool) {
  if (!needs_image_tool(file.ext) || file.size > kImageToolMaxFile ||
      file.condition == Condition::Damaged) {
    return std::nullopt;
  }
  if (verify_found_file(source, file) == Condition::Damaged) return Condition::Damaged;
  // A photo whose bytes do not all read back cannot be recovered whole, whatever the tool would
  // make of them; the engine's check reads only the head of a RAW file.
  auto bytes = read_found_file(source, file);
  if (!bytes.ok()) return Condition::Damaged;

  // Only undecodable data says something about the file; everything else leaves it undecided.
  const std::optional<Condition> undecodable =
      image_tool_failure_is_damage(file.ext) ? std::optional(Condition::Damaged) : std::nullopt;

  const auto folder = cache_dir / "previews";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && !std::filesystem::is_directory(folder)) return std::nullopt;

  const std::uint64_t n = image_tool_counter.fetch_add(1);
  const auto stem = fmt::format("{}-{}", ::getpid(), n);
  const auto input = folder / fmt::format("{}.{}", stem, file.ext);
  const auto output = folder / fmt::format("{}.jpg", stem);
  if (!write_new_file(input, bytes.value())) return std::nullopt;
  bytes.value() = ReadBuffer();
  // The tool writes into the output file made here, so it too is private and new.
  const int output_fd = create_private(output);
  if (output_fd < 0) {
    remove_quietly(input);
    return std::nullopt;
  }
  ::close(output_fd);

  const auto cleanup = [&] {
    remove_quietly(input);
    remove_quietly(output);
  };
  const auto failed = [&](const ToolRun& run) {
    cleanup();
    return run.end == ToolRun::End::Undecodable ? undecodable : std::nullopt;
  };

  const ToolRun size =
      run_image_tool(tool, {"-g", "pixelWidth", "-g", "pixelHeight", input.string()});
  if (size.end != ToolRun::End::Done) return failed(size);
  const ToolRun conversion = run_image_tool(tool, {"-s", "format", "jpeg", "-Z", std::to_string(px),
                                                   input.string(), "--out", output.string()});
  if (conversion.end != ToolRun::End::Done) return failed(conversion);
  auto jpeg = read_file_bytes(output, kToolLimits.file_bytes);
  cleanup();
  if (!jpeg || jpeg->empty()) return std::nullopt;

  if (!image.jpeg) image.jpeg = std::move(*jpeg);
  if (auto w = parse_image_tool_size(size.output, "pixelWidth")) image.width = *w;
  if (auto h = parse_image_tool_size(size.output, "pixelHeight")) image.height = *h;
  return Condition::Intact;
}

}  // namespace tsn
