#include "app/desktop/automation.h"

#include <cstring>

#include "app/desktop/held.h"
#include "app/desktop/window.h"

namespace tsn {
namespace {

using HeldApplicationInfo = Held<WebKitApplicationInfo, webkit_application_info_unref>;

// The session asks for a browsing context; there is one window and it is already open.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkMainWindow*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* main = static_cast<GtkMainWindow*>(data);
  const HeldApplicationInfo info(webkit_application_info_new());
  if (main->window)
    webkit_application_info_set_name(info.get(), gtk_window_get_title(main->window));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), main);
}

// A driver ends its session by closing the view; the program goes with its only window.
void on_close(WebKitWebView*, gpointer data) {
  auto* main = static_cast<GtkMainWindow*>(data);
  if (main->window) gtk_widget_destroy(GTK_WIDGET(main->window));
}

}  // namespace

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) return true;
  }
  return false;
}

void allow_automation(WebKitWebContext* context, GtkMainWindow& main) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &main);
  g_signal_connect(main.view, "close", G_CALLBACK(on_close), &main);
}

}  // namespace tsn
