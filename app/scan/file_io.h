// Whole-file reads and writes of the small JSON files the service keeps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tsn {

// The file's whole text, or nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of text, retrying short and interrupted writes; false on any failure.
bool write_all(int fd, std::string_view text);

}  // namespace tsn
