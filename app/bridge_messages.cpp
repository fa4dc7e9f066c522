#include "app/bridge_messages.h"

#include <fmt/format.h>

#include "app/scan/json_forms.h"

namespace tsn {

BridgeCall parse_call(std::string_view text) {
  CallMessage read = read_call_message(text);
  BridgeCall call{std::move(read.message), nullptr, std::nullopt, std::move(read.args)};
  if (!call.message.is_object()) return call;
  if (auto id = call.message.find("id"); id != call.message.end()) call.id = *id;
  if (auto cmd = call.message.find("cmd"); cmd != call.message.end() && cmd->is_string()) {
    call.cmd = cmd->get<std::string>();
  }
  return call;
}

std::string format_reply(const Json& id, const Answer& answer) {
  Json message = Json::object();
  message["id"] = id;
  if (answer.ok) {
    message["ok"] = Json::parse(answer.text, nullptr, false);
  } else {
    message["error"] = answer.text;
  }
  // Text from the machine (paths, error texts) may not be UTF-8; the answer must still go out.
  return dump_compact(message);
}

std::string format_event(std::string_view event, std::string_view payload) {
  return fmt::format(R"({{"event":{},"payload":{}}})", dump_compact(Json(std::string(event))),
                     payload);
}

}  // namespace tsn
