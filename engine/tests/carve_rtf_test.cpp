// Where an RTF document ends: where its outer group closes, with the line break after it.
#include <gtest/gtest.h>

#include "engine/internal/formats.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using carve_test::append;
using carve_test::DocCase;

// Documents in the read-border cases are padded to this size plus a small shift, so the bytes
// under test sit just before, on or just after offset 65,536.
constexpr std::uint64_t kRead = 64 * 1024;

// Copies the view's bytes one for one; with the sv literal, embedded NULs such as "a\x00z"
// survive.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Something after a document that does not continue it.
const Bytes kJunk = text("\x01\x02 not the document");

// The default tail kJunk neither starts with a line break nor continues the group, so any carve
// must stop before it.
Bytes doc(std::string_view s, const Bytes& after = kJunk) {
  Bytes b = text(s);
  append(b, after);
  return b;
}

// The result a case expects when a document is found: its length and the extension "rtf".
Carved rtf(std::uint64_t length) {
  return {length, "rtf"};
}

std::vector<DocCase> cases() {
  using namespace std::string_view_literals;
  const std::string_view plain = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Hello\\par}";
  // The line-break rows show what follows the close: CR LF adds 2, a lone LF adds 1 (the following
  // "\r\n" stays out), and a CR not followed by LF adds nothing.
  std::vector<DocCase> out = {
      {"plain", doc(plain), rtf(plain.size())},
      {"CR LF after the close", doc(plain, text("\r\nmore")), rtf(plain.size() + 2)},
      {"LF after the close", doc(plain, text("\n\r\n")), rtf(plain.size() + 1)},
      {"lone CR after the close", doc(plain, text("\r\r\n")), rtf(plain.size())},
      {"CR LF as the source ends", doc(plain, text("\r\n")), rtf(plain.size() + 2), false},
      {"closed as the source ends", doc(plain, {}), rtf(plain.size()), false},
      {"escaped braces and backslash", doc("{\\rtf1 \\{ \\} \\\\ a\\'e9b}"), rtf(23)},
      {"bin data with braces and bytes no text has", doc("{\\rtf1 {\\bin5 }\x00\xE9}}}x}"sv),
       rtf(22)},
      {"bin data of length 0", doc("{\\rtf1 {\\bin0 }}x}"), rtf(16)},
      {"bin with a negative parameter", doc("{\\rtf1 {\\bin-5 }}x}"), rtf(17)},
      {"header with a brace", doc("{\\rtf1{\\info}}"), rtf(14)},
      {"header with a backslash", doc("{\\rtf1\\ansi}"), rtf(12)},
      {"header with CR", doc("{\\rtf1\rx}"), rtf(9)},
      {"header with a letter", doc("{\\rtf1x}"), {}},
      {"header with a digit", doc("{\\rtf12 x}"), {}},
      {"header alone", text("{\\rtf1 "), {}, false},
      {"NUL in the text", doc("{\\rtf1 a\x00z}"sv), {}},
      {"byte above 0x7F in the text", doc("{\\rtf1 caf\xE9}"sv), {}},
      {"never closed", doc("{\\rtf1 {\\b bold} and on", {}), {}, false},
      {"backslash as the source's last byte", text("{\\rtf1 abc\\"), {}, false},
      {"bin data past the source's end", doc("{\\rtf1 \\bin9999999999 }"), {}},
  };
  // Reads of the document meet inside control words, bin data and its closing brace.
  for (int shift = -40; shift <= 2; shift += 7) {
    // With the shifts -40, -33, …, 2, the "\bin3 " word starts at 65,496 up to 65,538, so its
    // digits, its three bin bytes "}}}" or the final brace fall on either side of 65,536.
    Bytes b = text("{\\rtf1 ");
    b.resize(kRead + shift, 'a');
    append(b, text("\\bin3 }}}\\par}"));
    // The bin word swallows "}}}", so only "\par}" closes the group; the carve is the whole padded
    // document.
    const std::size_t length = b.size();
    append(b, kJunk);
    out.push_back({"bin word near a read border", b, rtf(length)});
  }
  for (int shift = -1; shift <= 1; ++shift) {
    Bytes b = text("{\\rtf1 ");
    // The brace lands at 65,535, 65,536 or 65,537, and its CR LF straddles or follows the border;
    // the length is brace index + 1 + 2.
    b.resize(kRead + shift, 'a');
    b.push_back('}');
    append(b, text("\r\nmore"));
    out.push_back({"close near a read border", b, rtf(kRead + shift + 3)});
  }
  return out;
}

TEST(RtfCarve, Table) {
  carve_test::run_doc_cases(DocKind::Rtf, cases());
}

// The row's cap bounds where the outer group may close; the line break after a close at the
// limit stays outside.
TEST(RtfCarve, TheLimit) {
  const Bytes file = doc("{\\rtf1 abc}", text("\r\nmore"));
  const Format* row = format_of({SniffClass::Document, static_cast<std::uint8_t>(DocKind::Rtf)});
  ASSERT_NE(row, nullptr);
  struct Case {
    std::uint64_t cap;
    std::optional<std::uint64_t> want;
  };
  // The file is 11 bytes to the close plus CR LF. Cap 13 keeps both, cap 12 gives 12, cap 11 gives
  // the close alone, and cap 10 ends before the brace, so nothing is found.
  for (const Case& c : {Case{13, 13}, Case{12, 12}, Case{11, 11}, Case{10, {}}}) {
    VecSource source(file);
    WindowReader window(source);
    // The row's carve is called directly so the cap in CarveAt can be set per case.
    auto got = row->carve(window, CarveAt{0, c.cap, false});
    ASSERT_TRUE(got.ok());
    if (c.want) {
      EXPECT_EQ(got.value(), (Carved{*c.want, "rtf"})) << c.cap;
    } else {
      EXPECT_FALSE(got.value().found()) << c.cap;
    }
  }
}

TEST(RtfCarve, ReadErrorsPassUp) {
  // The brace sits at 196,608. Errors are injected at offset 3, inside the signature; at 65,636,
  // inside the second read; and at 196,609, the byte after the brace where the line break is
  // looked for.
  Bytes file = text("{\\rtf1 ");
  file.resize(3 * kRead, 'a');
  append(file, text("}\r\n"));
  const carve_test::DocReadError cases[] = {
      {"the signature", DocKind::Rtf, file, 3},
      {"the second read", DocKind::Rtf, file, kRead + 100},
      {"the closing brace", DocKind::Rtf, file, 3 * kRead + 1},
  };
  carve_test::run_read_error_cases(cases, 4096);
}

}  // namespace
}  // namespace tsn
