/*
 * Carries one page call from its text to its answer. read_call_message parses the message with the
 * strict reader and keeps the repeated keys found under "args". Args then reads the arguments key
 * by key, turning the first missing, repeated or mistyped one into an error held in failure().
 * Reply makes sure each call is answered once, answering with kDroppedText when it is dropped or
 * overwritten while still pending.
 */
#include "app/call.h"

#include <limits>

#include <fmt/format.h>

#include "app/scan/target.h"
#include "base/log.h"

namespace tsn {

Answer Answer::value(const Json& value) {
  try {
    // An indent of -1 gives compact output, and the strict handler throws on text that is not
    // UTF-8 instead of altering it.
    return {true, value.dump(-1, ' ', false, Json::error_handler_t::strict)};
  } catch (const std::exception& e) {
    // Only text that is not UTF-8 can fail to be written; the call still gets its answer.
    return error(e.what());
  }
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // A pending call held here would be lost on overwrite, so it is answered with kDroppedText
    // first.
    if (responder_) send(Answer::error(std::string(kDroppedText)));
    responder_ = std::move(other.responder_);
    other.responder_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (responder_) send(Answer::error(std::string(kDroppedText)));
}

void Reply::send(Answer answer) {
  if (!responder_) return;
  // The responder is taken out and cleared before it runs, because a moved-from std::function is
  // not guaranteed to be empty. Clearing first also turns a second send, even one made from inside
  // the responder, into a no-op.
  auto responder = std::move(responder_);
  responder_ = nullptr;
  try {
    responder(std::move(answer));
  } catch (...) {
    // A responder that throws has nobody left to tell; the call counts as answered.
    log_error("answering a call", "an unexpected exception");
  }
}

CallMessage read_call_message(std::string_view text) {
  // A null message and empty-object args; this is what comes back when the text does not parse.
  CallMessage out{Json(), Json::object()};
  strict_json::Json parsed;
  std::vector<strict_json::RepeatedKey> repeated;
  std::string error;
  if (!strict_json::parse_listing_repeats(text, parsed, repeated, error)) return out;
  if (parsed.is_object()) {
    auto args = parsed.find("args");
    if (args != parsed.end()) {
      PageArgs page{Json(*args), {}};
      for (auto& r : repeated) {
        // Only repeats inside "args" are kept, with the leading "args" dropped:
        // {at:["args","target"], key:"x"} becomes {at:["target"], key:"x"}. Repeats among
        // top-level keys are not carried.
        if (r.at.empty() || r.at.front() != "args") continue;
        r.at.erase(r.at.begin());
        page.repeated.push_back(std::move(r));
      }
      out.args = std::move(page);
    }
  }
  out.message = Json(std::move(parsed));
  return out;
}

const Json* args_value(const CallArgs& args) {
  if (const auto* json = std::get_if<Json>(&args)) return json;
  if (const auto* page = std::get_if<PageArgs>(&args)) return &page->value;
  return nullptr;
}

Args::Args(std::string_view command, const CallArgs& args)
    : command_(command), args_(args), object_(args_value(args)) {
  // repeated_ is a span into the PageArgs held through args_, a reference, so the CallArgs passed
  // in must outlive this Args.
  if (const auto* page = std::get_if<PageArgs>(&args_)) repeated_ = page->repeated;
}

const Json* Args::find(std::string_view key) {
  if (object_ == nullptr) {
    failure_ = Answer::error(fmt::format(
        "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC "
        "call used a bytes payload",
        key, command_, command_, key));
    return nullptr;
  }
  if (object_->is_object()) {
    auto it = object_->find(std::string(key));
    if (it != object_->end()) {
      // The argument itself given twice: the reader cannot tell which one the page meant.
      for (const auto& r : repeated_) {
        // An empty path means the key itself was given twice in the arguments object; repeats
        // deeper inside the value are left for raw's caller.
        if (r.at.empty() && r.key == key) {
          refuse(key, fmt::format("duplicate field `{}`", key));
          return nullptr;
        }
      }
      return &*it;
    }
  }
  // Also reached when the arguments are not an object, so an array or a number there reads as a
  // missing key.
  failure_ = Answer::error(
      fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                  command_, command_, key));
  return nullptr;
}

const Json* Args::raw(std::string_view key, std::vector<strict_json::RepeatedKey>& repeated) {
  repeated.clear();
  const Json* value = find(key);
  if (!value) return nullptr;
  for (const auto& r : repeated_) {
    if (r.at.empty() || r.at.front() != key) continue;
    // Repeats under this argument are passed on with its name dropped: for raw("target"), a path
    // of ["target","paths"] becomes ["paths"].
    repeated.push_back({std::vector<std::string>(r.at.begin() + 1, r.at.end()), r.key});
  }
  return value;
}

bool Args::refuse(std::string_view key, std::string_view reason) {
  failure_ =
      Answer::error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
  return false;
}

bool Args::fail_type(std::string_view key, const Json& value, std::string_view expected) {
  failure_ =
      Answer::error(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}",
                                key, command_, describe_json_value(value), expected));
  return false;
}

bool Args::fail_value(std::string_view key, const Json& value, std::string_view expected) {
  failure_ = Answer::error(
      fmt::format("invalid args `{}` for command `{}`: invalid value: {}, expected {}", key,
                  command_, describe_json_value(value), expected));
  return false;
}

bool Args::text(std::string_view key, std::string& out) {
  const Json* value = find(key);
  if (!value) return false;
  if (!value->is_string()) return fail_type(key, *value, "a string");
  out = value->get<std::string>();
  return true;
}

bool Args::boolean(std::string_view key, bool& out) {
  const Json* value = find(key);
  if (!value) return false;
  if (!value->is_boolean()) return fail_type(key, *value, "a boolean");
  out = value->get<bool>();
  return true;
}

bool Args::u64(std::string_view key, std::uint64_t& out) {
  const Json* value = find(key);
  if (!value) return false;
  // A fractional number is neither unsigned nor integer, so it ends as a type error below.
  if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>();
    return true;
  }
  if (value->is_number_integer()) {
    if (value->get<std::int64_t>() < 0) return fail_value(key, *value, "u64");
    out = static_cast<std::uint64_t>(value->get<std::int64_t>());
    return true;
  }
  return fail_type(key, *value, "u64");
}

bool Args::u32(std::string_view key, std::uint32_t& out) {
  const Json* value = find(key);
  if (!value) return false;
  if (value->is_number_integer()) {
    // nlohmann keeps non-negative integers unsigned and negative ones signed.
    if (value->is_number_unsigned()) {
      auto v = value->get<std::uint64_t>();
      // For example, 4294967296 is a value error here, as is -1 below.
      if (v > std::numeric_limits<std::uint32_t>::max()) return fail_value(key, *value, "u32");
      out = static_cast<std::uint32_t>(v);
      return true;
    }
    auto v = value->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
      return fail_value(key, *value, "u32");
    }
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  return fail_type(key, *value, "u32");
}

bool Args::u64_list(std::string_view key, std::vector<std::uint64_t>& out) {
  const Json* value = find(key);
  if (!value) return false;
  if (!value->is_array()) return fail_type(key, *value, "a sequence");
  // out is cleared first; when an element is refused, the elements before it are already in out.
  out.clear();
  out.reserve(value->size());
  for (const Json& element : *value) {
    if (element.is_number_unsigned()) {
      out.push_back(element.get<std::uint64_t>());
    } else if (element.is_number_integer()) {
      if (element.get<std::int64_t>() < 0) return fail_value(key, element, "u64");
      out.push_back(static_cast<std::uint64_t>(element.get<std::int64_t>()));
    } else {
      return fail_type(key, element, "u64");
    }
  }
  return true;
}

bool parse_file_ids(Args& args, std::vector<std::uint64_t>& out) {
  return args.u64_list("fileIds", out);
}

}  // namespace tsn
