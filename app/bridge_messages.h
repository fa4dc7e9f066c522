// The bridge's message shapes, one set for the desktop window and the stdio test host, so that
// the test host speaks exactly what the window speaks.
//   a call from the page:   {"id": …, "cmd": name, "args": {…}}
//   its one answer:         {"id": …, "ok": value} or {"id": …, "error": text}
//   an event to the page:   {"event": name, "payload": value}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/call.h"

namespace tsn {

// The answer to a message that names no command; the dispatcher never sees it.
inline constexpr std::string_view kNoCommandText = "The call names no command.";

// One message of the page as a call. message is null when the text is not JSON; id is null
// when the message has none; cmd is empty when the message names no command as a string.
struct BridgeCall {
  Json message;
  Json id;
  std::optional<std::string> cmd;
  CallArgs args;
};
BridgeCall parse_call(std::string_view text);

// The answer's text is compact JSON (or the error text) and goes back under the call's id.
// The answer is taken so that its text, a large card's file list among them, becomes the reply
// in place.
std::string format_reply(const Json& id, Answer answer);

// The payload is already compact JSON and goes out as it came.
std::string format_event(std::string_view event, std::string_view payload);

}  // namespace tsn
