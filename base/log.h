// Errors the program goes on past on purpose (a file-system walk that broke off, a session
// that could not be saved, a check that threw) leave one line on standard error for whoever
// develops or supports it; the user hears of what matters through the interface.
#pragma once

#include <string_view>

namespace tsn {

// Writes "tessarin: <what>: <why>" as one line to standard error in a single write, so lines
// from threads do not interleave. Never fails and never throws.
void log_error(std::string_view what, std::string_view why) noexcept;

}  // namespace tsn
