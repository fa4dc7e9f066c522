#include "engine/formats/rtf.h"

#include <algorithm>
#include <array>

namespace tsn {
namespace {

// Each read parses this much and holds a little more, so that a control word that starts
// near its end is read whole without a second read.
constexpr std::uint64_t kParsed = 64 * 1024;
constexpr std::uint64_t kRead = kParsed + 64;
constexpr std::size_t kMaxLetters = 32;
constexpr std::size_t kMaxDigits = 10;

bool is_letter(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// Plain 7-bit text with line breaks and tabs; anything else is not an RTF document.
bool is_text(std::uint8_t c) {
  return c < 0x80 && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
}

struct ControlWord {
  // Index just past the word and its delimiter.
  std::size_t end = 0;
  // Raw bytes that follow it unparsed: the length of a "bin" word's data.
  std::uint64_t raw = 0;
};

// The control word whose first letter is at `at`.
ControlWord control_word(ByteView b, std::size_t at) {
  std::size_t i = at;
  while (i < b.size() && i - at < kMaxLetters && is_letter(b[i])) ++i;
  const bool bin = i - at == 3 && bytes_at(b, at, "bin", 3);
  const bool negative = i < b.size() && b[i] == '-';
  if (negative) ++i;
  const std::size_t digits = i;
  std::uint64_t parameter = 0;
  while (i < b.size() && i - digits < kMaxDigits && is_digit(b[i])) {
    parameter = parameter * 10 + (b[i] - '0');
    ++i;
  }
  if (i < b.size() && b[i] == ' ') ++i;
  return {i, bin && !negative ? parameter : 0};
}

struct Parsed {
  enum State : std::uint8_t { More, Closed, Broken };
  State state = Broken;
  // Where parsing goes on, or, when closed, just past the closing brace.
  std::uint64_t pos = 0;
};

// Parses one read that starts at pos, carrying the brace depth across reads.
Parsed parse_read(ByteView buf, std::uint64_t pos, bool last, std::uint64_t limit,
                  std::uint64_t& depth) {
  const std::size_t parsed = last ? buf.size() : std::min<std::uint64_t>(kParsed, buf.size());
  std::size_t i = 0;
  while (i < parsed) {
    if (pos + i >= limit) return {};
    const std::uint8_t c = buf[i];
    if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      if (depth == 0) return {};
      ++i;
      if (--depth == 0) return {Parsed::Closed, pos + i};
    } else if (c == '\\') {
      // Only the last read of the source can end right after a backslash.
      if (i + 1 >= buf.size()) return {};
      if (!is_letter(buf[i + 1])) {
        i += 2;
        continue;
      }
      const ControlWord word = control_word(buf, i + 1);
      if (word.raw > 0) return {Parsed::More, saturating_add(pos + word.end, word.raw)};
      i = word.end;
    } else if (is_text(c)) {
      ++i;
    } else {
      return {};
    }
  }
  return {Parsed::More, pos + i};
}

// A document takes the line break that ends its last line.
Result<std::uint64_t> with_line_break(WindowReader& window, std::uint64_t end) {
  std::array<std::uint8_t, 2> next{};
  auto got = peek_into(window, end, next);
  if (!got) return got.error();
  if (got.value() && next[0] == '\r' && next[1] == '\n') return end + 2;
  auto first = window.byte_at(end);
  if (!first) return first.error();
  if (first.value() && *first.value() == '\n') return end + 1;
  return end;
}

}  // namespace

bool sniff_rtf(ByteView b) {
  return bytes_at(b, 0, "{\\rtf1", 6);
}

// The document ends where its outer group closes; every byte up to there must be RTF's 7-bit
// text, so random data is turned away within a few bytes.
CarveHit carve_rtf(WindowReader& window, const CarveAt& at) {
  const std::uint64_t size = window.source().size();
  const std::uint64_t limit = std::min(size, saturating_add(at.start, at.cap));
  auto head = peek_bytes<7>(window, at.start);
  if (!head) return head.error();
  if (!head.value()) return no_hit();
  const std::uint8_t after = (*head.value())[6];
  if (!sniff_rtf(*head.value()) ||
      !(after == '\n' || after == '\r' || after == ' ' || after == '{' || after == '\\')) {
    return no_hit();
  }
  std::uint64_t depth = 0;
  for (std::uint64_t pos = at.start; pos < limit;) {
    const std::uint64_t n = std::min(kRead, size - pos);
    auto got = read_range(window, pos, n);
    if (!got) return got.error();
    if (!got.value()) return no_hit();
    const Parsed parsed = parse_read(*got.value(), pos, pos + n == size, limit, depth);
    if (parsed.state == Parsed::Broken) return no_hit();
    if (parsed.state == Parsed::Closed) {
      auto end = with_line_break(window, parsed.pos);
      if (!end) return end.error();
      return carved(std::min(end.value(), limit) - at.start, "rtf");
    }
    pos = parsed.pos;
  }
  return no_hit();
}

}  // namespace tsn
