/*
 * Turns bytes from the machine into text that can be shown. utf8_lossy copies well-formed UTF-8
 * through and puts one U+FFFD for each bad lead byte or each sequence cut short. trim and lower
 * tidy tool fields before they are compared.
 */
#include "platform/utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tsn {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The lead byte fixes the length and the range of the first continuation byte; every
    // maximal invalid run becomes one replacement character, as other UTF-8 readers do.
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // E0 and ED, and F0 and F4 below, narrow the second byte's range, which shuts out overlong
      // forms, surrogates and code points past U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t got = 0;
    // The loop also stops at the end of input, so a sequence cut short there counts as invalid.
    while (got < need && i + 1 + got < n) {
      const auto c = static_cast<std::uint8_t>(bytes[i + 1 + got]);
      const std::uint8_t first_lo = got == 0 ? lo : 0x80;
      const std::uint8_t first_hi = got == 0 ? hi : 0xBF;
      if (c < first_lo || c > first_hi) break;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    // A failed run skips the lead and the continuations that fit, but not the byte that broke it,
    // which is read again as a lead. E0 80 gives two replacements: 80 is below E0's A0, and 80 is
    // then no lead either. E2 82 at the end gives one.
    i += got + 1;
  }
  return out;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace tsn
