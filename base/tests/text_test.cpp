/*
 * Checks the text helpers against tables of inputs and expected outputs: how broken UTF-8 is
 * replaced under each way of counting it, encoding and decoding round trips, Unicode and ASCII
 * trimming, lowering, and decimal parsing with its overflow limit.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tsn {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, BrokenRunsCountedBothWays) {
  struct Case {
    std::string in;
    std::string maximal;
    std::string whole;
  };
  // Worked case "\xE0\x80\xAF": under Maximal, E0 needs a first continuation in A0..BF, so 80
  // breaks at once and all three bytes are replaced one by one; WholeSequence reads all three,
  // then rejects the overlong value, giving one replacement.
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b", "a" + kFffd + "b"},
      {"\xE2\x82", kFffd, kFffd},                      // cut short at the end
      {"\xE2\x82x", kFffd + "x", kFffd + "x"},         // cut short before ASCII
      {"\xC0\xAF", kFffd + kFffd, kFffd + kFffd},      // an overlong lead is never a lead
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd, kFffd},  // overlong in three bytes
      {"\xED\xA0\x80", kFffd + kFffd + kFffd, kFffd},  // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, kFffd},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.maximal) << c.in;
    EXPECT_EQ(utf8_lossy(c.in, BrokenRun::WholeSequence), c.whole) << c.in;
    // is_utf8 must agree with the maximal result: the input was valid exactly when nothing was
    // replaced.
    EXPECT_EQ(is_utf8(c.in), c.in == c.maximal) << c.in;
  }
}

TEST(AppendUtf8, EncodesEveryLengthAndReadsBack) {
  // One code point for each encoded length, one to four bytes, up to the highest scalar value.
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F4F7', U'\U0010FFFF'}) {
    std::string text;
    append_utf8(text, c);
    const Utf8Char back = decode_utf8(text, 0);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code, c);
    EXPECT_EQ(back.len, text.size());
  }
}

TEST(TrimUnicodeSpace, TakesEveryKindOfSpaceFromBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  name\t\n", "name"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},        // no-break and ideographic space
      {"\xE2\x80\x83na me\xE2\x80\xA8", "na me"},  // em space, line separator
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},    // zero width is not white space
      {"name\xC2", "name\xC2"},                    // a cut character stays
      {"\xE1\x9A\x80", ""},
  };
  // The result is a view into the input; a cut lead byte at the end is not decoded as space and
  // stays.
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(TrimAndLower, AsciiOnly) {
  struct Case {
    std::string_view in;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t\v\f\r\nUSB Disk \n", "USB Disk"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not the tools' padding
      {"   ", ""},
  };
  // Only ASCII white space is taken off, so multi-byte spaces survive.
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
  // lower changes only ASCII letters; the two bytes of the accented capital pass through
  // unchanged.
  EXPECT_EQ(lower("USB \xC3\x89TUI"), "usb \xC3\x89tui");
}

TEST(ParseDecimal, DigitsOnlyAndWithinRange) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> out;
  };
  // The value one past UINT64_MAX fails at the final addition, the all-nines case at the
  // multiplication by ten, since nineteen nines times ten already exceeds the limit.
  const Case cases[] = {
      {"0", 0},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tsn
