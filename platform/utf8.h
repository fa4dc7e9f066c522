// Bytes from the machine (mount points, volume labels) as text people can be shown.
#pragma once

#include <string>
#include <string_view>

namespace tsn {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tsn
