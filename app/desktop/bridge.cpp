#include "app/desktop/bridge.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/bridge_messages.h"
#include "app/desktop/held.h"
#include "app/desktop/policy.h"
#include "app/desktop/window.h"
#include "app/scan/json_forms.h"

namespace tsn {
namespace {

constexpr const char* kBridgeWorld = "tsn";
constexpr const char* kBridgeHandler = "tsn";

// Runs in a world of its own, in the top frame only: the page's scripts cannot reach the
// message handler, and no other frame has this script, so calls reach the backend only from
// the main frame. Texts cross to the page as the detail of window events.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.tsn;
  const answer = (text) => window.dispatchEvent(new CustomEvent("tsn:reply", { detail: text }));
  window.addEventListener("tsn:call", (e) => {
    const text = typeof e.detail === "string" ? e.detail : null;
    if (text === null) return;
    let id = null;
    try { id = JSON.parse(text).id; } catch (_) { return; }
    handler.postMessage(text).then(answer, (err) =>
      answer(JSON.stringify({ id, error: String((err && err.message) || err) })));
  });
  globalThis.__tsnDeliver = (text) =>
    window.dispatchEvent(new CustomEvent("tsn:event", { detail: text }));
})();)JS";

// What a script gave back, as text: a string as it is, any other value as JSON.
std::string script_result_text(Held<JSCValue> value, const HeldError& error) {
  if (!value) return fmt::format("error: {}", error ? error->message : "unknown");
  const HeldText text(jsc_value_is_string(value.get()) ? jsc_value_to_string(value.get())
                                                       : jsc_value_to_json(value.get(), 0));
  if (text) return text.get();
  return jsc_value_is_string(value.get()) ? "" : "null";
}

}  // namespace

void PageEvents::emit(std::string_view event, std::string payload) {
  // A JSON string literal of the message's text is a valid script literal.
  const std::string script = fmt::format("globalThis.__tsnDeliver && __tsnDeliver({});",
                                         dump_compact(Json(format_event(event, payload))));
  queue_.post([this, script] {
    if (!main_.view) return;
    webkit_web_view_evaluate_javascript(main_.view, script.c_str(), -1, kBridgeWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void PageEvents::emit(const std::string& event, const Json& payload) {
  emit(std::string_view(event), dump_compact(payload));
}

void PageEvents::run_script(const std::string& body, std::function<void(std::string)> done) {
  if (!main_.view) return;
  using Done = std::function<void(std::string)>;
  webkit_web_view_call_async_javascript_function(
      main_.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Done> callback(static_cast<Done*>(data));
        HeldError error;
        Held<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, out_param(error)));
        (*callback)(script_result_text(std::move(value), error));
      },
      new Done(std::move(done)));
}

void Bridge::attach(WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::tsn", G_CALLBACK(on_call), this);
  const Held<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

gboolean Bridge::on_call(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Bridge*>(self)->take_call(value, reply);
  return TRUE;
}

Reply Bridge::reply_to(JSCValue* value, WebKitScriptMessageReply* reply, Json id) {
  // The responder may run on any thread; the page's objects are touched, and let go, only on
  // the main thread, inside the delivery.
  auto held_reply = share(Held<WebKitScriptMessageReply, webkit_script_message_reply_unref>(
      webkit_script_message_reply_ref(reply)));
  auto context =
      share(Held<JSCContext>(static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))));
  return Reply([queue = &queue_, held_reply, context, id = std::move(id)](Answer answer) mutable {
    queue->post([reply = std::move(held_reply), context = std::move(context),
                 text = format_reply(id, std::move(answer))] {
      const Held<JSCValue> result(jsc_value_new_string(context.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply.get(), result.get());
    });
  });
}

void Bridge::take_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  const HeldText raw(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  BridgeCall call = raw ? parse_call(raw.get()) : BridgeCall{};
  Reply answer = reply_to(value, reply, call.id);

  // Only the main frame of the built-in page gets here, by the bridge script's placement;
  // the page itself must still be ours.
  if (!main_.view || !is_own_page(webkit_web_view_get_uri(main_.view))) {
    answer.send(Answer::error("Commands are accepted only from Tessarin's own page."));
    return;
  }
  if (!call.cmd) {
    answer.send(Answer::error(std::string(kNoCommandText)));
    return;
  }
  route_call(shell_, window_label_,
             Call{std::move(*call.cmd), std::move(call.args), std::move(answer)});
}

}  // namespace tsn
