// The command bridge between the page and the backend: the page's calls in, their answers and
// the backend's events out, all through a script that runs in a world of its own.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/desktop/desktop.h"
#include "app/desktop/desktop_services.h"
#include "app/dispatcher.h"

namespace tsn {

class GtkMainWindow;

// Events to the page, from any thread; delivered on the main thread in the order emitted.
class PageEvents final : public EventEmitter, public DesktopPage {
 public:
  PageEvents(MainQueue& queue, GtkMainWindow& main) : queue_(queue), main_(main) {}

  void emit(std::string_view event, std::string payload) override;
  void emit(const std::string& event, const Json& payload) override;
  void run_script(const std::string& body, std::function<void(std::string)> done) override;

 private:
  MainQueue& queue_;
  GtkMainWindow& main_;
};

// The page's calls, routed as the calls of the window and answered on the main thread.
class Bridge {
 public:
  Bridge(MainQueue& queue, GtkMainWindow& main, ShellHandle& shell, std::string_view window_label)
      : queue_(queue), main_(main), shell_(shell), window_label_(window_label) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds the bridge script and its message handler to the content of a view being made.
  void attach(WebKitUserContentManager* content);

 private:
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self);
  // The responder that carries the call's answer back to the page.
  Reply reply_to(JSCValue* value, WebKitScriptMessageReply* reply, Json id);
  void take_call(JSCValue* value, WebKitScriptMessageReply* reply);

  MainQueue& queue_;
  GtkMainWindow& main_;
  ShellHandle& shell_;
  std::string window_label_;
};

}  // namespace tsn
