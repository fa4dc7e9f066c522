// Unicode white space in UTF-8 text, as names and settings are trimmed of it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tsn {

// The byte length of the white-space character starting at text[i], or 0 when none does.
std::size_t unicode_space_at(std::string_view text, std::size_t i);

// Text without white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tsn
