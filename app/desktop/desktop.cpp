/*
 * Runs the desktop program: one GTK window holding a WebKit view that shows the built-in page,
 * served from embedded assets under a custom scheme. A single-instance guard is claimed before the
 * display opens, so a second start only hands over its arguments and token and returns. The page
 * reaches the backend through a script in its own world; on_call checks the page's origin, routes
 * the call, and posts the answer back through MainQueue to the main thread, as PageEvents does
 * with events. Desktop holds all state the callbacks share, each getting it through its data
 * pointer, and run_desktop never returns once the main loop starts, ending in _exit.
 */
#include "app/desktop/desktop.h"

#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/assets.h"
#include "app/desktop/desktop_services.h"
#include "app/dispatcher.h"
#include "app/scan/thread.h"
#include "app/setup.h"
#include "app/single_instance.h"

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

// The origin, a slash, then the configured path; a configured "index.html" becomes the origin
// followed by "/index.html".
std::string page_url(const AppConfig& config) {
  return fmt::format("{}/{}", kAppOrigin, config.window.url);
}

// A null URI is never ours. Matching the slash as well keeps out any origin that merely begins
// with the same text.
bool is_own_page(const char* uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Scales 0–255 channels to 0.0–1.0; a channel of 128 becomes about 0.502.
GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

// --- the window ---

class GtkMainWindow final : public MainWindow {
 public:
  // window and view are null before make_window and again after the window's destroy handler runs,
  // so queued work checks them first.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Made on the first set_window_background and reused after it.
  GtkCssProvider* css = nullptr;
  // The token of the start that asked for the window, used by the next focus().
  std::string activation_token;

  // Checked in order: GTK's dark preference, a theme name ending in "-dark" or ":dark" after
  // lowercasing ("Adwaita-Dark" counts), then the desktop's color-scheme; anything else is Light.
  // nullopt only when there are no default GTK settings.
  std::optional<Theme> theme() override {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::nullopt;
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    std::string name = theme_name ? theme_name : "";
    g_free(theme_name);
    for (auto& c : name) c = static_cast<char>(g_ascii_tolower(c));
    if (prefer_dark || name.ends_with("-dark") || name.ends_with(":dark")) return Theme::Dark;
    // The desktop-wide preference, where the desktop publishes one.
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
      // The schema and its key are checked first because g_settings_new aborts on a schema that is
      // not installed.
      if (GSettingsSchema* schema =
              g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
        const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
        g_settings_schema_unref(schema);
        if (has_key) {
          GSettings* gs = g_settings_new("org.gnome.desktop.interface");
          gchar* scheme = g_settings_get_string(gs, "color-scheme");
          const bool dark = scheme && std::strcmp(scheme, "prefer-dark") == 0;
          g_free(scheme);
          g_object_unref(gs);
          if (dark) return Theme::Dark;
        }
      }
    }
    return Theme::Light;
  }

  // Each call replaces the provider's one rule; alpha is not used. Red 255, green 0, blue 16 gives
  // "#ff0010". False when there is no window or the CSS is refused.
  bool set_window_background(Rgba c) override {
    if (!window) return false;
    if (!css) {
      css = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                     GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    const std::string rule =
        fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", c.red, c.green, c.blue);
    return gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  }

  bool set_webview_background(Rgba c) override {
    if (!view) return false;
    const GdkRGBA rgba = to_gdk(c);
    webkit_web_view_set_background_color(view, &rgba);
    return true;
  }

  void unminimize() override {
    if (window) gtk_window_deiconify(window);
  }
  void focus() override {
    // Taken out before the window check, so a token is used by at most one focus() even when the
    // window is gone.
    const std::string token = std::exchange(activation_token, {});
    if (!window) return;
    // Without the launcher's token the desktop may refuse to raise a window that nobody
    // clicked, and only flash it.
    if (!token.empty()) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
      if (GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
      } else {
        gtk_window_set_startup_id(window, token.c_str());
      }
    }
    gtk_window_present(window);
  }
};

// --- events to the page ---

class PageEvents final : public EventEmitter, public DesktopPage {
 public:
  PageEvents(MainQueue& queue, GtkMainWindow& main) : queue_(queue), main_(main) {}

  // The scan service's events: the payload is already compact JSON and goes out as it came.
  void emit(std::string_view event, std::string payload) override {
    // The event name is quoted as a JSON string and the payload spliced in unchanged, so a payload
    // that is not valid JSON makes the message invalid. The replace handler turns invalid UTF-8
    // into replacement characters instead of throwing.
    const std::string message = fmt::format(
        R"({{"event":{},"payload":{}}})",
        Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace), payload);
    // A JSON string literal of the message's text is a valid script literal.
    const std::string script =
        fmt::format("globalThis.__tsnDeliver && __tsnDeliver({});",
                    Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
    // Runs later on the main thread, after the window may have closed. The script runs in the
    // bridge world, where __tsnDeliver lives; the && skips a page on which the bridge script has
    // not run.
    queue_.post([this, script] {
      if (!main_.view) return;
      webkit_web_view_evaluate_javascript(main_.view, script.c_str(), -1, kBridgeWorld, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  void emit(const std::string& event, const Json& payload) override {
    emit(std::string_view(event), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // done is never called when there is no view. The callback goes to the heap because the C
  // callback carries only a pointer; the unique_ptr frees it after its single call. A string
  // result arrives as is, another value as JSON (or "null"), a failure as "error: " and the
  // message.
  void run_script(const std::string& body, std::function<void(std::string)> done) override {
    if (!main_.view) return;
    auto* callback = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        main_.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> cb(
              static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          std::string text;
          if (value && jsc_value_is_string(value)) {
            char* string = jsc_value_to_string(value);
            text = string ? string : "";
            g_free(string);
            g_object_unref(value);
          } else if (value) {
            char* json = jsc_value_to_json(value, 0);
            text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
          } else {
            text = fmt::format("error: {}", error ? error->message : "unknown");
            if (error) g_error_free(error);
          }
          (*cb)(text);
        },
        callback);
  }

 private:
  MainQueue& queue_;
  GtkMainWindow& main_;
};

// --- the whole program ---

struct Desktop {
  AppConfig config;
  ShellFolders folders;
  AppState state;
  // Shared with ShellHandle, which is handed the same pointer.
  std::shared_ptr<Enhancer> enhancer = std::make_shared<Enhancer>();
  TaskRuntime runtime;
  MainQueue queue;
  GtkMainWindow main;
  // Shared with the scan threads, which may still hold it while the process ends.
  std::shared_ptr<PageEvents> events = std::make_shared<PageEvents>(queue, main);
  GioOpener opener;
  NativeDialogs dialogs{queue};
  // Built only after the display opens, since it needs the events and dialogs in place.
  std::unique_ptr<ShellHandle> shell;
  DesktopHooks hooks;
  // Empty until run_desktop claims it; listen_for_second_starts reads its descriptor.
  std::optional<SingleInstance> guard;
};

// The URI must be the origin followed by '/'. The key keeps the leading slash and drops any query
// or fragment: origin + "/app.js?v=2" looks up "/app.js". Anything else, or a key with no asset,
// fails as not found.
void serve_file(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin(kAppOrigin);
  std::optional<std::string> body;
  std::string key;
  if (uri.compare(0, origin.size(), origin) == 0 && uri.size() > origin.size() &&
      uri[origin.size()] == '/') {
    key = uri.substr(origin.size());
    key = key.substr(0, key.find_first_of("?#"));
    body = embedded_assets().get(key);
  }
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The GBytes owns the body from here and deletes the string when the last reference goes.
  auto* owned = new std::string(std::move(*body));
  const gsize size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so dropping ours hands them over.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // Type and CSP hashes are looked up by the same stripped key, and no-store stops the view from
  // caching an asset.
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type_for(key)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const auto hashes = embedded_assets().csp_hashes(key);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              content_security_policy(hashes).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The reply and the context are referenced here and let go only inside the posted task, after the
// answer is returned, so both outlive a responder that runs late or on another thread.
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  Json id = nullptr;
  // The responder may run on any thread; the answer goes back on the main thread.
  auto respond = [desktop, reply, context](Json call_id, Answer answer) {
    // An ok answer's text is parsed as JSON and placed under "ok": id 7 with text "[1]" becomes
    // {"id":7,"ok":[1]}; an error's text goes under "error" as a string.
    desktop->queue.post([reply, context, call_id = std::move(call_id), answer = std::move(answer)] {
      Json message = Json::object();
      message["id"] = call_id;
      if (answer.ok) {
        message["ok"] = Json::parse(answer.text, nullptr, false);
      } else {
        message["error"] = answer.text;
      }
      const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };

  // A non-string message leaves an empty CallMessage, with no id, so the call fails on the command
  // check below.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  CallMessage read = raw ? read_call_message(raw) : CallMessage{};
  g_free(raw);
  Json& message = read.message;
  // Captured before the checks so even a refused call is answered with its own id.
  if (message.is_object() && message.contains("id")) id = message["id"];
  Reply answer([respond, id](Answer a) { respond(id, std::move(a)); });

  // Only the main frame of the built-in page gets here, by the bridge script's placement;
  // the page itself must still be ours.
  if (!desktop->main.view || !is_own_page(webkit_web_view_get_uri(desktop->main.view))) {
    answer.send(Answer::error("Commands are accepted only from Tessarin's own page."));
    return TRUE;
  }
  // The origin check comes first, so calls from any other page are refused whatever they contain.
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer.send(Answer::error("The call names no command."));
    return TRUE;
  }
  route_call(*desktop->shell, desktop->config.window.label,
             Call{message["cmd"].get<std::string>(), std::move(read.args), std::move(answer)});
  return TRUE;
}

// Navigation is used only toward our own origin; new windows are always refused. Other decision
// types return FALSE and keep WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (is_own_page(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  if (event == WEBKIT_LOAD_FINISHED && desktop->hooks.page_loaded)
    desktop->hooks.page_loaded(*desktop->events);
}

WebKitWebView* make_view(Desktop& d) {
  // The page's storage lives in the application's own folders, so it survives a restart.
  const auto data_dir = d.folders.data ? (*d.folders.data / "webview").string() : std::string();
  const auto cache_dir = d.folders.cache ? (*d.folders.cache / "webview").string() : std::string();
  WebKitWebsiteDataManager* manager =
      d.folders.data
          ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context and the view hold what they need, so local references are dropped once handed
  // over.
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_file,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, or the page's module script is refused.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered in the bridge world under "tsn"; the "::tsn" detail on the signal picks out this
  // handler's messages.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::tsn", G_CALLBACK(on_call), &d);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // No scripted pop-up windows and no web inspector.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &d);
  // Painted in the configured colour before the page's first frame.
  const GdkRGBA background = to_gdk(d.config.window.background);
  webkit_web_view_set_background_color(view, &background);
  return view;
}

// Set as the default, so the window and the dialogs it opens all carry it.
void set_window_icons() {
  // Each embedded PNG is decoded in turn; one that fails to load or parse is skipped, and the rest
  // are still used.
  GList* pixbufs = nullptr;
  for (const auto png : window_icons()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      pixbufs = g_list_append(pixbufs, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(pixbufs);
  // GTK keeps its own references to the list's pixbufs, so ours are released.
  g_list_free_full(pixbufs, g_object_unref);
}

void make_window(Desktop& d) {
  // Icons are set first, since the default list applies to windows created after it.
  set_window_icons();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  d.main.window = GTK_WINDOW(window);
  const auto& w = d.config.window;
  gtk_window_set_title(d.main.window, std::string(w.title).c_str());
  gtk_window_set_default_size(d.main.window, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(d.main.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  d.main.set_window_background(w.background);
  d.main.view = make_view(d);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(d.main.view));
  // Clearing both pointers makes queued events, scripts, focus and the bridge see no window;
  // quitting the loop lets run_desktop reach its _exit.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* desktop = static_cast<Desktop*>(data);
                     desktop->main.window = nullptr;
                     desktop->main.view = nullptr;
                     gtk_main_quit();
                   }),
                   &d);
  // Dialogs are parented to the window, and the page is loaded only once the window is shown.
  d.dialogs.set_parent(d.main.window);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(d.main.view, page_url(d.config).c_str());
}

// Second starts are heard on a thread of their own: reading one may wait (bounded), and the
// window must not wait with it.
void listen_for_second_starts(Desktop& d) {
  // d is captured by reference; Desktop stays alive because run_desktop only leaves through _exit
  // once this thread exists. A failed or interrupted poll, or a start that cannot be read, is
  // skipped and the loop waits again.
  start_detached_service_thread([&d] {
    for (;;) {
      pollfd p{d.guard->fd(), POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0) continue;
      auto start = d.guard->accept_one();
      if (!start) continue;
      // The token is stored before focusing, since focus() reads and clears it.
      d.queue.post([&d, token = std::move(start->activation_token)]() mutable {
        d.main.activation_token = std::move(token);
        focus_main_window(d.main.window ? &d.main : nullptr);
        if (d.hooks.second_start) d.hooks.second_start();
      });
    }
  });
}

// Destroying the window goes through its destroy handler, which quits the loop; with no window
// left the loop is quit directly. Returning G_SOURCE_CONTINUE keeps the handler for any later
// signal.
gboolean on_terminate(gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  if (d->main.window) {
    gtk_widget_destroy(GTK_WIDGET(d->main.window));
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

// The configuration is built on a thread of its own with a large stack, and joined.
ConfigResult build_config_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  // The result is on the heap so the thread can write it through its only argument; the thread
  // runs to its end before the join returns.
  auto* result = new ConfigResult;
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* out) -> void* {
        auto* r = static_cast<ConfigResult*>(out);
        *r = generate_config();
        // A failed configuration ends the process from this thread with status 101; run_desktop
        // never sees it.
        if (!r->ok) {
          std::fprintf(stderr, "creating the generated configuration failed: %s\n",
                       r->error.c_str());
          std::fflush(stderr);
          _exit(101);
        }
        (void)embedded_assets();
        return nullptr;
      },
      result);
  pthread_attr_destroy(&attr);
  // Failing to create or join the thread also ends the process with status 101.
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(101);
  }
  err = pthread_join(thread, nullptr);
  if (err != 0) {
    std::fprintf(stderr, "failed to join thread: %s\n", std::strerror(err));
    std::exit(101);
  }
  ConfigResult out = std::move(*result);
  delete result;
  return out;
}

// What the launcher gave this start to raise a window with: Wayland's activation token, or the
// X11 startup id. Read before the toolkit starts, which takes them out of the environment.
std::string launcher_token() {
  // The Wayland token wins when both are set; an empty value counts as none.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

std::string user_name() {
  // Falls back to the numeric user id, such as "1000", when there is no password entry.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(getuid());
}

}  // namespace

int run_desktop(int argc, char** argv, DesktopHooks hooks) {
  ::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) {
    std::fprintf(stderr, "error while running Tessarin: no source of random bytes\n");
    return 1;
  }
  auto d = std::make_unique<Desktop>();
  d->hooks = std::move(hooks);
  d->config = build_config_on_thread().config;
  d->folders = ShellFolders::for_identifier(d->config.identifier);

  // One running copy per user and data folder: a second start hands over and ends here.
  std::vector<std::string> args(argv, argv + argc);
  // If getcwd fails, for example on a path longer than the buffer, the directory goes over as
  // empty.
  char cwd_buf[4096];
  const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  d->guard.emplace(SingleInstance::claim(
      instance_socket_name(d->config.identifier, user_name(), d->folders.data.value_or("")), args,
      cwd, launcher_token()));
  // A handed-over start ends here, before the display is opened or any window made.
  if (d->guard->role() == SingleInstance::Role::Handed) return 0;

  // gtk_init_check runs after launcher_token has read the environment, since the toolkit takes
  // those variables out.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Tessarin: cannot open the display\n");
    return 1;
  }
  d->shell = std::make_unique<ShellHandle>(ShellHandle{d->config, d->folders, d->state, d->runtime,
                                                       default_app_handle(d->events), d->opener,
                                                       d->dialogs});
  d->shell->pictures_folder = xdg_pictures_folder;
  d->shell->enhancer = d->enhancer;

  make_window(*d);
  // Run after make_window, so it is given the window when one exists.
  setup_app_folders(d->folders, d->main.window ? &d->main : nullptr);
  // Only the first copy listens for later starts.
  if (d->guard->role() == SingleInstance::Role::First) listen_for_second_starts(*d);
  g_unix_signal_add(SIGTERM, on_terminate, d.get());
  g_unix_signal_add(SIGINT, on_terminate, d.get());
  gtk_main();

  // Nothing of the program's own runs at exit: running tasks end with the process.
  std::fflush(stdout);
  // _exit skips destructors and atexit handlers; what stdout still buffers is flushed just before.
  _exit(0);
}

}  // namespace tsn
