/*
 * Tests the reading and writing of the past-recoveries history as JSON, the cleaning of file
 * names, and the parsing of a comma-separated provider list. The history reader is all-or-nothing:
 * a single bad field, a missing key or stray text anywhere gives an empty list, not the good
 * entries. The writer emits compact JSON in the key order at, source, files, bytes, damaged, dest.
 */
#include "app/records_json.h"

#include <gtest/gtest.h>

#include "app/account.h"

namespace tsn {
namespace {

TEST(PastRecoveries, AnyFaultInTheFileMeansNoHistory) {
  const std::string entry =
      R"({"at":1,"source":"Card","files":2,"bytes":3,"damaged":0,"dest":"/d"})";
  // The values follow the key order of entry: at 1, source "Card", files 2, bytes 3, damaged 0,
  // dest "/d".
  const PastRecovery parsed{1, "Card", 2, 3, 0, "/d"};
  // Spaces before the array and spaces and a newline after it are accepted.
  EXPECT_EQ(parse_past_recoveries(" [" + entry + "," + entry + "] \n"),
            (std::vector<PastRecovery>{parsed, parsed}));
  // Each case breaks one rule: empty text, not an array, a non-object element, trailing text, an
  // unclosed array, a missing damaged, a negative or fractional at, a numeric source, a repeated
  // at, and a null dest, which also discards the valid entry before it.
  for (std::string bad : {
           std::string(""),
           std::string("{}"),
           std::string("[1]"),
           "[" + entry + "] x",
           "[" + entry + ",",
           std::string(R"([{"at":1,"source":"C","files":2,"bytes":3,"dest":"/d"}])"),
           std::string(R"([{"at":-1,"source":"C","files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
           std::string(R"([{"at":1.5,"source":"C","files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
           std::string(R"([{"at":1,"source":7,"files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
           std::string(
               R"([{"at":1,"at":2,"source":"C","files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
           "[" + entry + R"(,{"at":1,"source":"C","files":2,"bytes":3,"damaged":0,"dest":null}])",
       }) {
    EXPECT_TRUE(parse_past_recoveries(bad).empty()) << bad;
  }
  // A key repeated inside a nested value is not the entry's own.
  EXPECT_EQ(
      parse_past_recoveries(
          R"([{"x":{"a":1},"y":{"a":2},"at":1,"source":"Card","files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
      std::vector<PastRecovery>{parsed});
  // Output has no spaces, so it reproduces entry exactly and reads back to the same list.
  EXPECT_EQ(write_past_recoveries({parsed}), "[" + entry + "]");
  EXPECT_EQ(write_past_recoveries({}), "[]");
}

TEST(SanitizeFileName, MakesOneSafeName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EOS: card/2", "EOS_ card_2"},
      {"a\\b", "a_b"},
      {"  name  ", "name"},
      {"\u3000name\u00a0", "name"},
      {"tab\there", "tab_here"},
      {"c1\u0085x", "c1_x"},
      {"dots...", "dots"},
      {"dots. .", "dots. "},
      {"", "_"},
      {"   ", "_"},
      {"...", "_"},
      {"Caf\u00e9", "Caf\u00e9"},
  };
  // Separators, colons, tabs and C1 controls become underscores. Unicode spaces are trimmed first,
  // then trailing dots, and spaces are not trimmed again, so "dots. ." keeps "dots. ". A name that
  // trims to nothing becomes "_".
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
  // Cut to 240 bytes without splitting a character.
  std::string long_name;
  // Each é is two bytes in UTF-8, so long_name is 400 bytes.
  for (int i = 0; i < 200; ++i) long_name += "\u00e9";
  const std::string cut = sanitize_file_name(long_name);
  // 240 bytes is exactly 120 whole two-byte characters.
  EXPECT_EQ(cut.size(), 240u);
  // After a one-byte prefix, 240 would end inside a character, so the cut backs off to 239: 1 +
  // 119 × 2.
  EXPECT_EQ(sanitize_file_name("a" + long_name).size(), 239u);
}

TEST(OauthProviders, AcceptsOnlyTheKnownNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(oauth_providers(""), V{});
  EXPECT_EQ(oauth_providers(" Google ,APPLE"), (V{"google", "apple"}));
  // Empty items are dropped but repeats are kept. Names are trimmed and lowercased.
  EXPECT_EQ(oauth_providers("google,,google,"), (V{"google", "google"}));
  // No-break and ideographic spaces are trimmed too, while github and a name with an inner space
  // are not accepted.
  EXPECT_EQ(oauth_providers("\u00a0apple\u3000,github,goo gle"), V{"apple"});
}

}  // namespace
}  // namespace tsn
