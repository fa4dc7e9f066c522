// HEIC, HEIF, AVIF and camera RAW photos, which the engine's own decoders cannot read, are
// sized and converted by tsn-imgtool in a child process, from a temporary copy in the cache
// folder: the tool never sees the drive, confines itself to that copy and its output where
// the kernel allows, and a decoder that crashes or hangs costs only the child.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan/app_handle.h"
#include "engine/found_file.h"
#include "engine/preview.h"
#include "engine/source.h"

namespace tsn {

// Files above this size are never copied out for the tool.
inline constexpr std::uint64_t kImageToolMaxFile = 268'435'456;

// The 16 extensions the tool decodes; exact, lower case.
bool needs_image_tool(std::string_view ext);

// How one run of the tool ended.
struct ToolRun {
  enum class End {
    Done,         // exit status 0; output holds its standard output
    Undecodable,  // the tool ran and found the file's data undecodable
    Failed,       // anything else: not started, killed, timed out, crashed, its own failure
  };
  End end = End::Failed;
  std::string output;
};

// Runs the image tool with args through run_process: standard error on /dev/null, the first
// 64 KiB of standard output kept, under resource limits and the configured wall-clock limit,
// after which the tool and anything it started are killed.
ToolRun run_image_tool(const ImageToolConfig& tool, const std::vector<std::string>& args);

// The first line "<key>: <u32>" of the tool's size output, blanks allowed around each part.
std::optional<std::uint32_t> parse_image_tool_size(std::string_view output, std::string_view key);

// The image tool's verdict on one found file, completing image with its JPEG and size when it
// converts: intact, damaged, or none when it cannot tell. Damaged comes only from a failed
// engine check, from bytes of the file that do not read, or from the tool reporting
// undecodable data of a HEIC, HEIF or AVIF file; a failure of the machine (no folder, disk
// full, tool missing, killed) decides nothing.
std::optional<Condition> preview_with_image_tool(const Source& source, const FoundFile& file,
                                                 const std::filesystem::path& cache_dir,
                                                 std::uint32_t px, PreviewImage& image,
                                                 const ImageToolConfig& tool);

}  // namespace tsn
