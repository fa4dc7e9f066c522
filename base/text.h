// Text helpers every module shares: UTF-8 read, written and repaired, white space (ASCII and
// Unicode), ASCII case, and decimal numbers from text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tsn {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// How much of a broken sequence one U+FFFD stands for.
enum class BrokenRun : std::uint8_t {
  // The longest start of a sequence that could still have been valid, as the web's decoders
  // count: a surrogate's three bytes are three replacements.
  Maximal,
  // The lead byte and the continuation bytes it asks for, judged once they are all read: a
  // surrogate is one replacement. Metadata written by cameras reads best this way.
  WholeSequence,
};

// One character read from UTF-8: its code point (U+FFFD when broken), how many bytes it took
// (at least one, so a reader always moves on) and whether they were valid.
struct Utf8Char {
  char32_t code = kReplacementChar;
  std::size_t len = 1;
  bool valid = false;
};

// The character that starts at text[at]; at must be inside text.
Utf8Char decode_utf8(std::string_view text, std::size_t at, BrokenRun run = BrokenRun::Maximal);

// Appends a Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t c);

bool is_utf8(std::string_view text);

// The bytes as UTF-8, each broken sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes, BrokenRun run = BrokenRun::Maximal);

// Unicode's White_Space characters.
bool is_unicode_space(char32_t c);

// The byte length of the white-space character starting at text[i], or 0 when none does.
std::size_t unicode_space_at(std::string_view text, std::size_t i);

// Text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The blank, tab, line feed, vertical tab, form feed and carriage return.
inline bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The text without ASCII white space at either end, as the tools pad their fields.
std::string trim(std::string_view s);

// The text with ASCII capitals made small; other bytes stay as they are.
std::string lower(std::string_view s);

// Digits only, no sign and no blanks; none when the text is empty or the number does not fit.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

}  // namespace tsn
