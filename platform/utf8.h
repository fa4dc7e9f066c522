// Bytes from the machine (mount points, volume labels) as text people can be shown.
#pragma once

#include <string>
#include <string_view>

namespace tsn {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text without the white space the tools pad their fields with.
std::string trim(std::string_view s);

// The text with ASCII capitals made small, for comparing the tools' type and bus names.
std::string lower(std::string_view s);

}  // namespace tsn
