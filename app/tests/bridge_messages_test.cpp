// The messages the window and the stdio host exchange with the page.
#include "app/bridge_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tsn {
namespace {

// Each case is raw text through parse_call. A missing or unreadable id comes back null. A cmd that
// is missing or not a string (7 here) gives no command. Missing args become an empty object. A
// top-level array or text that is not JSON does not fail: it yields a null id, no command and
// empty arguments.
TEST(BridgeMessages, ReadsACallsIdCommandAndArguments) {
  struct Case {
    std::string text;
    Json id;
    std::optional<std::string> cmd;
    Json args;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":1,"cmd":"scan_files","args":{"scanId":3}})", 1, "scan_files",
            Json{{"scanId", 3}}},
           {R"({"id":"a","cmd":"past_recoveries"})", "a", "past_recoveries", Json::object()},
           {R"({"cmd":"account_status","args":{}})", nullptr, "account_status", Json::object()},
           {R"({"id":2,"cmd":7,"args":{}})", 2, std::nullopt, Json::object()},
           {R"({"id":3})", 3, std::nullopt, Json::object()},
           {R"([{"id":4,"cmd":"x"}])", nullptr, std::nullopt, Json::object()},
           {"not json", nullptr, std::nullopt, Json::object()},
       }) {
    SCOPED_TRACE(c.text);
    const BridgeCall call = parse_call(c.text);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.cmd, c.cmd);
    // args_value must hand back a value for every case, even for the text that is not JSON, before
    // it is dereferenced.
    ASSERT_NE(args_value(call.args), nullptr);
    EXPECT_EQ(*args_value(call.args), c.args);
  }
}

// A key repeated inside the arguments must reach the argument's reader, not be collapsed.
TEST(BridgeMessages, KeepsRepeatedArgumentsForTheirReader) {
  const BridgeCall call =
      parse_call(R"({"id":1,"cmd":"stop_scan","args":{"scanId":1,"scanId":2}})");
  // The reader is built with the command's name, which is why the failure text names stop_scan.
  Args args(*call.cmd, call.args);
  std::uint32_t scan_id = 0;
  // The repeated scanId is refused by the reader of that argument rather than one of the two
  // values being picked.
  EXPECT_FALSE(args.u32("scanId", scan_id));
  EXPECT_EQ(args.failure().text,
            "invalid args `scanId` for command `stop_scan`: duplicate field `scanId`");
}

TEST(BridgeMessages, FormatsAReplyUnderItsCallsId) {
  struct Case {
    Json id;
    Answer answer;
    std::string text;
  };
  // The cases cover a numeric id and a string id, object keys kept in the order given ("b" before
  // "a"), non-ASCII text sent as UTF-8, an error reply and a null id.
  for (const auto& c : std::vector<Case>{
           {1, Answer::value(Json{{"b", 1}, {"a", "x"}}), R"({"id":1,"ok":{"b":1,"a":"x"}})"},
           {"s", Answer::null(), R"({"id":"s","ok":null})"},
           {4, Answer::value(Json("caf\u00e9")), "{\"id\":4,\"ok\":\"caf\u00e9\"}"},
           {3, Answer::error("That scan is no longer open."),
            R"({"id":3,"error":"That scan is no longer open."})"},
           // The error text is the machine's and may not be UTF-8: it still goes out whole.
           {nullptr, Answer::error("bad \"\xff\""),
            "{\"id\":null,\"error\":\"bad \\\"\uFFFD\\\"\"}"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_reply(c.id, c.answer), c.text);
    // Parsing the formatted reply back must give the same id, whether it is a number, a string or
    // null.
    EXPECT_EQ(Json::parse(format_reply(c.id, c.answer))["id"], c.id);
  }
}

TEST(BridgeMessages, FormatsAnEventWithItsPayloadAsItCame) {
  struct Case {
    std::string event;
    std::string payload;
    std::string text;
  };
  // The event name is escaped as a JSON string, as the quoted name shows, while the payload text
  // appears in the line as given, with its key order kept.
  for (const auto& c : std::vector<Case>{
           {"scan-progress", R"({"phase":"done","found":2})",
            R"({"event":"scan-progress","payload":{"phase":"done","found":2}})"},
           {"scan-found", "[]", R"({"event":"scan-found","payload":[]})"},
           {"say \"hi\"", "null", R"({"event":"say \"hi\"","payload":null})"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_event(c.event, c.payload), c.text);
  }
}

}  // namespace
}  // namespace tsn
