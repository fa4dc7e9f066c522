/*
 * Pins the exact JSON text the scan code writes for found files, volumes and sessions, and checks
 * the strict readers against that text. Golden strings fix the key order and the form of every
 * field. The same records then go through found_file_json with dump_compact, through
 * append_found_file_json, and through serialize_found_files and session_json, and all of these
 * must agree byte for byte. read_found_files must read the text back into equal records and refuse
 * a table of malformed variants. parse_listing_repeats must report each repeated key with its path
 * and keep the last value.
 */
#include "app/scan/json_forms.h"

#include <gtest/gtest.h>

#include <string>

#include "app/json/strict_json.h"
#include "app/scan/session.h"

namespace tsn {
namespace {

// A record with every optional piece filled in. Its name holds a quote, a backslash, a tab, a
// control byte and non-ASCII letters, so kSampleJson exercises each escaping rule.
FoundFile sample_file() {
  FoundFile f;
  f.id = 7;
  f.name = "IMG \"0001\"\\\t\x01 été/x.jpg";
  f.folder = {"DCIM", "100CANON"};
  f.has_original_folder = true;
  f.size = 123456;
  f.kind = FileKind::Photo;
  f.ext = "jpg";
  f.deleted = true;
  f.found_by = FoundBy::QuickScan;
  f.modified = "2021-07-04T09:05:30";
  f.extents = {{1048576, 65536}, {2097152, 57920}};
  f.condition = Condition::Damaged;
  f.likely_overwritten = true;
  return f;
}

// A record with the fewest fields set: no folder, no modified time, no extents and the default
// condition. Its id is the largest 64-bit value, so the writer must print it whole as an unsigned
// number.
FoundFile carved_file() {
  FoundFile f;
  f.id = 18446744073709551615ull;
  f.name = "Recovered 00001.heic";
  f.size = 0;
  f.kind = FileKind::Photo;
  f.ext = "heic";
  f.deleted = true;
  f.found_by = FoundBy::DeepScan;
  return f;
}

constexpr const char* kSampleJson =
    R"({"id":7,"name":"IMG \"0001\"\\\t\u0001 été/x.jpg","folder":["DCIM","100CANON"],)"
    R"("has_original_folder":true,"size":123456,"kind":"photo","ext":"jpg","deleted":true,)"
    R"("found_by":"quick_scan","modified":"2021-07-04T09:05:30","extents":[{"offset":1048576,)"
    R"("len":65536},{"offset":2097152,"len":57920}],"condition":"damaged",)"
    R"("likely_overwritten":true})";

// Golden text for carved_file. Unset fields still appear: folder and extents as [],
// has_original_folder as false, modified as null and the default condition as "unchecked".
constexpr const char* kCarvedJson =
    R"({"id":18446744073709551615,"name":"Recovered 00001.heic","folder":[],)"
    R"("has_original_folder":false,"size":0,"kind":"photo","ext":"heic","deleted":true,)"
    R"("found_by":"deep_scan","modified":null,"extents":[],"condition":"unchecked",)"
    R"("likely_overwritten":false})";

TEST(JsonForms, FoundFileGoldenBytes) {
  EXPECT_EQ(dump_compact(found_file_json(sample_file())), kSampleJson);
  EXPECT_EQ(dump_compact(found_file_json(carved_file())), kCarvedJson);
  std::vector<FoundFile> none;
  // An empty list serializes to [] with no blanks.
  EXPECT_EQ(serialize_found_files(none), "[]");
}

// The text written straight from the records must be the document's text, byte for byte, for
// every kind of string a card or a session file can bring, broken UTF-8 included.
TEST(JsonForms, WrittenTextIsTheDocumentsText) {
  // Twelve texts: empty, plain ASCII, every escaped character, DEL, valid multibyte text and
  // several kinds of malformed UTF-8.
  const std::vector<std::string> texts = {
      "",
      "IMG_0001.JPG",
      "quote \" and backslash \\ and slash /",
      "tab\tnew line\ncarriage\rback\bfeed\f bell\x07 unit\x1f",
      "delete \x7f stays",
      "été, 写真, \xF0\x9F\x93\xB7",
      "lone continuation \x80",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "beyond U+10FFFF \xF4\x90\x80\x80",
      "cut short \xE2\x82",
      "\xFF\xFE",
  };
  std::vector<FoundFile> files;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Even indexes start from the full record and odd ones from the bare one, so every text meets
    // both the filled and the empty form of each field.
    FoundFile f = i % 2 == 0 ? sample_file() : carved_file();
    f.id = i * 0x1000000000000001ull;
    f.name = texts[i];
    // Each text also lands in folder, ext and modified at shifted, wrapping indexes, so every text
    // is tried in every string field; for i = 11 the folder ends with texts[0].
    f.folder = {texts[i], "DCIM", texts[(i + 1) % texts.size()]};
    f.ext = texts[(i + 2) % texts.size()];
    f.modified = texts[(i + 3) % texts.size()];
    // Every fourth record gets 255, a value outside the named conditions. For example, i = 3 and i
    // = 7 get 255, i = 4 gets 1 and i = 5 gets 2.
    f.condition = static_cast<Condition>(i % 4 == 3 ? 255 : i % 3);
    files.push_back(f);
  }
  // A last plain carved record checks the list's tail after all the odd ones.
  files.push_back(carved_file());
  OrderedJson list = OrderedJson::array();
  for (const FoundFile& f : files) {
    std::string text;
    // append_found_file_json writes straight into a string, and its text must equal the tree form
    // dumped compactly.
    append_found_file_json(text, f);
    EXPECT_EQ(text, dump_compact(found_file_json(f))) << f.name;
    list.push_back(found_file_json(f));
  }
  // The whole list written in one call must equal the tree array dumped.
  EXPECT_EQ(serialize_found_files(files), dump_compact(list));

  // The hand-built session uses the largest 32-bit serial and the largest 64-bit size, showing
  // that neither value is narrowed.
  OrderedJson session = OrderedJson::object();
  session["v"] = 1;
  session["size"] = 18446744073709551615ull;
  session["serial"] = 0xFFFFFFFFu;
  session["deep_done"] = 0;
  session["files"] = list;
  // session_json takes the serial first, then the size, then deep_done, though the text puts size
  // before serial.
  EXPECT_EQ(session_json(0xFFFFFFFFu, 18446744073709551615ull, 0, files), dump_compact(session));
}

TEST(JsonForms, ConditionOutsideTheStoredValuesIsWrittenUnchecked) {
  FoundFile f = carved_file();
  // A condition byte outside the named values is written as "unchecked" rather than rejected.
  // condition_text maps raw bytes 0 and 1 to their names and falls back the same way for 255.
  f.condition = static_cast<Condition>(255);
  EXPECT_NE(dump_compact(found_file_json(f)).find(R"("condition":"unchecked")"), std::string::npos);
  EXPECT_EQ(condition_text(0), "intact");
  EXPECT_EQ(condition_text(1), "damaged");
  EXPECT_EQ(condition_text(255), "unchecked");
}

TEST(JsonForms, InvalidUtf8InANameIsReplacedNotThrown) {
  FoundFile f = carved_file();
  // The bytes 0xFF and 0xFE can never be valid UTF-8. The dumper must replace them, not throw, and
  // the test looks for the replacement character's bytes right after "bad".
  f.name = "bad\xff\xfe.jpg";
  std::string text;
  ASSERT_NO_THROW(text = dump_compact(found_file_json(f)));
  EXPECT_NE(text.find("bad\xEF\xBF\xBD"), std::string::npos);
}

TEST(JsonForms, VolumeGoldenBytes) {
  Volume v;
  v.offset = 1048576;
  v.size = 31914983424ull;
  v.fs = FsKind::Fat32;
  v.label = "CANON";
  v.serial = 0x1234ABCD;
  OrderedJson o = OrderedJson::object();
  // write_volume adds the volume under a "volume" key of an existing object. The serial 0x1234ABCD
  // comes out in decimal as 305441741.
  write_volume(o, v);
  EXPECT_EQ(dump_compact(o),
            R"({"volume":{"offset":1048576,"size":31914983424,"fs":"fat32","label":"CANON",)"
            R"("serial":305441741}})");
  // A default Volume keeps offset and size at 0 and writes label and serial as null; the exFAT
  // kind is spelled "ex_fat".
  Volume bare;
  bare.fs = FsKind::ExFat;
  EXPECT_EQ(dump_compact(volume_json(bare)),
            R"({"offset":0,"size":0,"fs":"ex_fat","label":null,"serial":null})");
  // No volume at all is written as a bare null.
  EXPECT_EQ(dump_compact(volume_json(std::nullopt)), "null");
}

TEST(JsonForms, SessionGoldenBytes) {
  std::vector<FoundFile> files{carved_file()};
  // The serial 0xAB is written as 171, and the carved record appears inside files exactly as its
  // golden text.
  EXPECT_EQ(session_json(0xAB, 1000, 8388608, files),
            std::string(R"({"v":1,"size":1000,"serial":171,"deep_done":8388608,"files":[)") +
                kCarvedJson + "]}");
  // An empty file list still writes the files key, as [].
  EXPECT_EQ(session_json(1, 2, 3, {}), R"({"v":1,"size":2,"serial":1,"deep_done":3,"files":[]})");
}

TEST(JsonForms, WrittenListsReadBackEqual) {
  std::vector<FoundFile> files{sample_file(), carved_file()};
  // read_found_files returns a result holding either the records or an error text.
  auto read = read_found_files(serialize_found_files(files));
  ASSERT_TRUE(read.ok()) << read.error();
  // Reading the written text yields records equal to the originals, including the largest id and
  // the null modified time.
  EXPECT_EQ(read.value(), files);
}

// One FoundFile element with a piece swapped in; "{}" stands for the element in the list.
std::string with(std::string_view from, std::string_view to) {
  std::string text = kCarvedJson;
  // The EXPECT names any piece that is no longer in kCarvedJson, which keeps the table below in
  // step with the golden text.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

struct ReaderCase {
  std::string name;
  std::string text;
  bool accepted;
};

TEST(JsonForms, StrictReaderTable) {
  const std::string file = kCarvedJson;
  // The positional form of a record: the thirteen fields in key order, with extents as [offset,
  // len] pairs. The "array of 12" and "array of 14" cases trim or extend it by one element.
  const std::string array_form =
      R"([7,"a.jpg",["DCIM"],true,10,"photo","jpg",false,"quick_scan",null,[[512,10]],)"
      R"("intact",false])";
  // Accepted cases cover blanks, unknown keys at any depth, an absent modified, positional records
  // and extents, and an enum written as an object whose one key is the word. Refused cases cover
  // repeated keys even inside an extent, a missing field, wrong case or an unknown enum word,
  // wrong arity, numbers outside u64 or with a fraction, wrong types, a top value that is not a
  // list, trailing text, a bad element after good ones, and truncation.
  const std::vector<ReaderCase> cases = {
      {"empty list", "[]", true},
      {"blanks around every token", " [ \n" + file + "\t ] \r\n", true},
      {"extra key skipped", "[" + with(R"("id":)", R"("x":{"y":[1,{}]},"id":)") + "]", true},
      {"modified absent", "[" + with(R"("modified":null,)", "") + "]", true},
      {"record as array", "[" + array_form + "]", true},
      {"extent as object with extra key",
       "[" + with(R"("extents":[])", R"("extents":[{"len":1,"z":0,"offset":2}])") + "]", true},
      {"enum as unit object", "[" + with(R"("kind":"photo")", R"("kind":{"photo":null})") + "]",
       true},
      {"repeated key", "[" + with(R"("id":)", R"("size":1,"id":)") + "]", false},
      {"repeated key inside an extent",
       "[" + with(R"("extents":[])", R"("extents":[{"offset":1,"len":1,"len":2}])") + "]", false},
      {"missing likely_overwritten", "[" + with(R"(,"likely_overwritten":false)", "") + "]", false},
      {"kind in capitals", "[" + with(R"("kind":"photo")", R"("kind":"Photo")") + "]", false},
      {"unknown condition", "[" + with(R"("unchecked")", R"("broken")") + "]", false},
      {"array of 12", "[" + array_form.substr(0, array_form.rfind(',')) + "]]", false},
      {"array of 14", "[" + array_form.substr(0, array_form.size() - 1) + ",1]]", false},
      {"negative id", "[" + with(R"("id":18446744073709551615)", R"("id":-1)") + "]", false},
      {"id beyond u64",
       "[" + with(R"("id":18446744073709551615)", R"("id":18446744073709551616)") + "]", false},
      {"fractional size", "[" + with(R"("size":0)", R"("size":1.5)") + "]", false},
      {"null name", "[" + with(R"("name":"Recovered 00001.heic")", R"("name":null)") + "]", false},
      {"folder of numbers", "[" + with(R"("folder":[])", R"("folder":[1])") + "]", false},
      {"extent of three", "[" + with(R"("extents":[])", R"("extents":[[1,2,3]])") + "]", false},
      {"element not a record", "[1]", false},
      {"not a list", file, false},
      {"trailing value",
       "[]"
       " []",
       false},
      {"second error after a good file", "[" + file + ",{}]", false},
      {"truncated", "[" + file, false},
  };
  for (const auto& c : cases) {
    auto result = read_found_files(c.text);
    // On an unexpected refusal, the error text is printed after the case name.
    EXPECT_EQ(result.ok(), c.accepted) << c.name << (result.ok() ? "" : ": " + result.error());
  }
}

// The reading of the page's messages: a repeated key is not an error but is listed with the
// steps that lead to it, so that only what holds it is refused; the value given last counts.
TEST(JsonForms, ListingReaderNamesEachRepeatWhereItIs) {
  using strict_json::RepeatedKey;
  // Each case gives the input, the value expected after reading and the repeats in the order met.
  // A repeat is a path of keys and array indexes, with the index written as text, plus the
  // repeated key.
  struct Case {
    const char* text;
    const char* value;
    std::vector<RepeatedKey> repeated;
  };
  // For "t" given three times, two repeats are listed and 3 is kept. "k" inside the element at
  // index 1 of x is reported with the path x, 1.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"c":[1,{"d":2}]}})", R"({"a":1,"b":{"c":[1,{"d":2}]}})", {}},
      {R"({"a":1,"a":2})", R"({"a":2})", {{{}, "a"}}},
      {R"({"x":{"t":1,"t":2,"t":3}})", R"({"x":{"t":3}})", {{{"x"}, "t"}, {{"x"}, "t"}}},
      {R"({"x":[0,{"k":1,"k":1}]})", R"({"x":[0,{"k":1}]})", {{{"x", "1"}, "k"}}},
      // A value given again takes the place of the first, and so does what it repeated.
      {R"({"x":{"k":1,"k":2},"x":{"j":3}})", R"({"x":{"j":3}})", {{{}, "x"}}},
  };
  for (const auto& c : cases) {
    strict_json::Json value;
    std::vector<RepeatedKey> repeated;
    std::string error;
    ASSERT_TRUE(strict_json::parse_listing_repeats(c.text, value, repeated, error)) << c.text;
    // The expected value is read with the ordinary parser, so the test compares the resulting
    // trees, not their text.
    EXPECT_EQ(value, strict_json::Json::parse(c.value)) << c.text;
    EXPECT_EQ(repeated, c.repeated) << c.text;
  }
  // Otherwise it is the strict reader: anything after the value, or no JSON at all, fails.
  for (const char* bad : {R"({"a":1} x)", "", "{"}) {
    strict_json::Json value;
    std::vector<RepeatedKey> repeated;
    std::string error;
    EXPECT_FALSE(strict_json::parse_listing_repeats(bad, value, repeated, error)) << bad;
  }
}

}  // namespace
}  // namespace tsn
