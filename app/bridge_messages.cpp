#include "app/bridge_messages.h"

#include <utility>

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

std::string format_reply(const Json& id, Answer answer) {
  // An answer is compact JSON already; a large card's file list runs to hundreds of megabytes,
  // which stay where they are rather than being read into a document and written again.
  if (answer.ok) {
    answer.text.insert(0, fmt::format(R"({{"id":{},"ok":)", dump_compact(id)));
    answer.text += '}';
    return std::move(answer.text);
  }
  Json message = Json::object();
  message["id"] = id;
  message["error"] = answer.text;
  // Text from the machine (paths, error texts) may not be UTF-8; the answer must still go out.
  return dump_compact(message);
}

std::string format_event(std::string_view event, std::string_view payload) {
  return fmt::format(R"({{"event":{},"payload":{}}})", dump_compact(Json(std::string(event))),
                     payload);
}

}  // namespace tsn
