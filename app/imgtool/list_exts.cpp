// Build-time tool: writes the extensions tsn-imgtool takes, from the engine's table of formats,
// as a header for the tool and as a module of the interface, so that neither keeps a list of
// its own that could fall behind the table.
//
//   tsn-imgtool-exts <output .h> <output .ts>
//
// The module is kept in the source tree so that the interface's tests run without a build; it
// is rewritten only when its text changes, which leaves it untouched in every other build.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.h"
#include "engine/verify.h"

namespace {

constexpr std::string_view kNotice =
    "Written at build time by tsn-imgtool-exts from the engine's table of formats:\n// change "
    "the table, not this file.";

std::string quoted_list(const std::vector<std::string_view>& exts) {
  std::string out;
  for (std::string_view ext : exts) out += fmt::format("\"{}\", ", ext);
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

std::string header_text() {
  std::vector<std::string_view> heif;
  std::vector<std::string_view> raw;
  // The photos whose decoder is the reference for their format are the HEIF family; the rest
  // are camera RAW.
  for (std::string_view ext : tsn::image_tool_exts()) {
    (tsn::image_tool_failure_is_damage(ext) ? heif : raw).push_back(ext);
  }
  return fmt::format(
      "// {}\n#pragma once\n\n#include <string_view>\n\n"
      "inline constexpr std::string_view kHeifExts[] = {{{}}};\n"
      "inline constexpr std::string_view kRawExts[] = {{{}}};\n",
      kNotice, quoted_list(heif), quoted_list(raw));
}

std::string module_text() {
  return fmt::format(
      "// {}\n\n// Photos whose previews the backend makes with its image tool (HEIF, camera "
      "RAW).\nexport const IMAGE_TOOL_EXTS: readonly string[] = [{}];\n",
      kNotice, quoted_list(tsn::image_tool_exts()));
}

// Through a temporary file and a rename, so that the other build trees writing the same file
// at the same time never read it half written.
bool write_if_changed(const std::filesystem::path& path, const std::string& text) {
  if (tsn::read_whole_file(path) == text) return true;
  std::filesystem::path temp = path;
  temp += fmt::format(".{}.tmp", static_cast<long>(::getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temp, path, error);
  if (error) std::filesystem::remove(temp, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tsn-imgtool-exts <output .h> <output .ts>\n";
    return 2;
  }
  const std::pair<const char*, std::string> outputs[] = {{argv[1], header_text()},
                                                         {argv[2], module_text()}};
  for (const auto& [path, text] : outputs) {
    if (!write_if_changed(path, text)) {
      std::cerr << "tsn-imgtool-exts: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
