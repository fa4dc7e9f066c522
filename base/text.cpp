/*
 * Decodes UTF-8 one character at a time and builds validation, lossy repair and white-space
 * trimming on that decoder. decode_utf8 returns a length of at least one in every case, so each
 * loop over it moves forward. The remaining helpers work on ASCII bytes only, or parse unsigned
 * decimal digits with overflow checks.
 */
#include "base/text.h"

namespace tsn {
namespace {

// Overlong forms, surrogates and values past U+10FFFF are not text.
bool is_scalar_of_length(char32_t c, std::size_t len) {
  // Indexed by byte length: a value smaller than the least one that needs that many bytes is
  // overlong, e.g. U+002F written in two bytes is below 0x80 and fails.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  return c >= kLeast[len] && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text, std::size_t at, BrokenRun run) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  // The lead byte fixes the length and, for the maximal count, the range of the first
  // continuation byte, which is what rules out overlong forms, surrogates and values too large.
  std::size_t need = 0;
  char32_t code = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0 and C1 are not leads, since every two-byte sequence they start would be overlong; F5 and
  // above and stray continuation bytes fall to the else and count as one broken byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0F;
    // E0 followed by less than A0 would be overlong; ED followed by more than 9F would reach the
    // surrogates D800 to DFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07;
    // F0 followed by less than 90 would be overlong; F4 followed by more than 8F would pass
    // U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // WholeSequence accepts any continuation byte here and leaves overlong, surrogate and range
  // checks to is_scalar_of_length once all bytes are read.
  if (run == BrokenRun::WholeSequence) lo = 0x80, hi = 0xBF;
  std::size_t got = 0;
  // Also stops at the end of text, so a sequence cut short reports only the bytes it had.
  while (got < need && at + 1 + got < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[at + 1 + got]);
    if (c < (got == 0 ? lo : 0x80) || c > (got == 0 ? hi : 0xBF)) break;
    code = (code << 6) | (c & 0x3F);
    ++got;
  }
  if (got == need && is_scalar_of_length(code, need + 1)) return {code, need + 1, true};
  // On failure len covers the lead and the continuation bytes accepted. E.g. ED A0 80 with
  // Maximal: A0 is above 9F, got stays 0 and only ED is consumed, so each byte is replaced on its
  // own; with WholeSequence all three are read, the surrogate fails the scalar check and len is 3.
  return {kReplacementChar, got + 1, false};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes, BrokenRun run) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i, run);
    if (c.valid) {
      // Valid characters are copied as their original bytes; only broken runs are re-encoded, each
      // as one U+FFFD.
      out.append(bytes.substr(i, c.len));
    } else {
      append_utf8(out, kReplacementChar);
    }
    i += c.len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

std::size_t unicode_space_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  const Utf8Char c = decode_utf8(text, i);
  // Only a valid character can count as space, so a broken or cut sequence is never trimmed.
  return c.valid && is_unicode_space(c.code) ? c.len : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t len = unicode_space_at(text, 0)) text.remove_prefix(len);
  // With no backward decoder, trimming from the back tries each possible length of a final
  // character and repeats while one is removed.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // A white-space character is at most three bytes long.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const std::size_t at = text.size() - back;
      // The decoded length must equal back, so the character ends exactly at the text's end. E.g.
      // a text ending E3 80 80: back 1 and 2 start at continuation bytes, which decode as broken,
      // until back 3 finds the ideographic space.
      if (unicode_space_at(text, at) == back) {
        text.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::string trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The checked builtins turn any overflow into nullopt instead of wrapping around.
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace tsn
