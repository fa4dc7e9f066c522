/*
 * Finds white space, from a fixed list of byte sequences, in UTF-8 text and strips it from both
 * ends of a view. unicode_space_at tests the list at one byte offset. trim_unicode_space calls it
 * at the front, then tries the last one to three bytes at the back. The result is always a
 * sub-view of the input and shares its storage.
 */
#include "app/scan/text.h"

namespace tsn {
namespace {

// Entries are one to three bytes long. The first entry that matches decides the length.
constexpr std::string_view kSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

}  // namespace

std::size_t unicode_space_at(std::string_view text, std::size_t i) {
  // The guard is needed because substr throws std::out_of_range when i is past the end. The clamp
  // inside substr keeps a sequence cut short by the end from matching.
  if (i >= text.size()) return 0;
  for (std::string_view space : kSpaces) {
    if (text.substr(i, space.size()) == space) return space.size();
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t len = unicode_space_at(text, 0)) text.remove_prefix(len);
  // For "a \t" the tab goes first, then the space, which leaves "a".
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // A white-space character is at most three bytes long.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const std::size_t at = text.size() - back;
      // Requiring exactly back bytes means only a match that ends at the very end is removed.
      if (unicode_space_at(text, at) == back) {
        text.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace tsn
