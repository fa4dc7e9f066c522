// One call of the interface: its name, its arguments, and the one answer it is owed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/json/strict_json.h"

namespace tsn {

// Replies keep their keys in the order they are written; the interface and stored files
// rely on that order.
using Json = nlohmann::ordered_json;

// What a call is finally answered with: compact JSON text, or a plain error text that the
// interface shows unchanged.
struct Answer {
  bool ok = true;
  std::string text;

  static Answer value(const Json& value);
  // Text the scan service has already written as compact JSON.
  static Answer json_text(std::string text) { return {true, std::move(text)}; }
  static Answer null() { return {true, "null"}; }
  static Answer error(std::string text) { return {false, std::move(text)}; }
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Sent when a call is dropped without an answer (a task that never ran, a failed handler),
// so the page never waits for ever.
inline constexpr std::string_view kDroppedText = "Something went wrong. Try again.";

// Holds the responder of one call and makes sure it is used exactly once: a second answer is
// ignored, and a Reply destroyed unanswered answers with kDroppedText.
class Reply {
 public:
  using Responder = std::function<void(Answer)>;

  Reply() = default;
  explicit Reply(Responder responder) : responder_(std::move(responder)) {}
  Reply(Reply&& other) noexcept : responder_(std::move(other.responder_)) {
    other.responder_ = nullptr;
  }
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void send(Answer answer);
  bool pending() const { return static_cast<bool>(responder_); }

 private:
  Responder responder_;
};

// The arguments as a bridge reads them from the page's message text, with every key the text
// gave twice inside them (paths from the arguments object down). A repeat is held against the
// argument that contains it, and refused only when a command reads that argument.
struct PageArgs {
  Json value;
  std::vector<strict_json::RepeatedKey> repeated;
};

// The page normally sends a JSON object; raw bytes are possible on the bridge and are refused
// argument by argument. A plain Json is arguments built in the program, which repeat nothing.
using CallArgs = std::variant<Json, std::vector<std::uint8_t>, PageArgs>;

// One message of the page, {"id":…,"cmd":…,"args":{…}}, read with the strict reader so that a
// key repeated inside the arguments reaches the argument's own reader instead of being
// collapsed here. message is null when the text is not JSON; args is "args", or an empty
// object when the message has none.
struct CallMessage {
  Json message;
  CallArgs args;
};
CallMessage read_call_message(std::string_view text);

// The arguments as sent, whichever way they came; null for a bytes payload.
const Json* args_value(const CallArgs& args);

// Reads a command's arguments one at a time, in the command's order; the first one that
// cannot be read leaves its argument error in failure().
class Args {
 public:
  Args(std::string_view command, const CallArgs& args);

  bool text(std::string_view key, std::string& out);
  bool u32(std::string_view key, std::uint32_t& out);
  bool u64(std::string_view key, std::uint64_t& out);
  bool boolean(std::string_view key, bool& out);
  // A list of u64 in the given order; an element that is negative, fractional or not a
  // number refuses the whole argument.
  bool u64_list(std::string_view key, std::vector<std::uint64_t>& out);
  // The value as sent, for an argument whose own reader checks it (a scan target), with the
  // keys repeated inside it for that reader to judge (paths from the value down); null when
  // it cannot be read, with the failure set.
  const Json* raw(std::string_view key, std::vector<strict_json::RepeatedKey>& repeated);
  // Sets the failure for an argument that its own reader refused with reason; always false.
  bool refuse(std::string_view key, std::string_view reason);

  const Answer& failure() const { return failure_; }

 private:
  const Json* find(std::string_view key);
  bool fail_type(std::string_view key, const Json& value, std::string_view expected);
  bool fail_value(std::string_view key, const Json& value, std::string_view expected);

  std::string_view command_;
  const CallArgs& args_;
  const Json* object_ = nullptr;  // null for a bytes payload
  std::span<const strict_json::RepeatedKey> repeated_;
  Answer failure_;
};

// Reads "fileIds" as a list of file ids in the given order; an empty list is valid. A value
// that is not a list, or an element that is negative, fractional or not a number, is the
// argument error of "fileIds".
bool parse_file_ids(Args& args, std::vector<std::uint64_t>& out);

}  // namespace tsn
