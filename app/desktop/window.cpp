#include "app/desktop/window.h"

#include <gdk/gdkwayland.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "app/assets.h"
#include "app/desktop/automation.h"
#include "app/desktop/bridge.h"
#include "app/desktop/policy.h"
#include "app/desktop/scheme.h"
#include "base/text.h"

namespace tsn {
namespace {

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

void free_object_list(GList* list) {
  g_list_free_full(list, g_object_unref);
}

// The desktop-wide preference, where the desktop publishes one.
bool desktop_prefers_dark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  const Held<GSettingsSchema, g_settings_schema_unref> schema(
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE));
  if (!schema || !g_settings_schema_has_key(schema.get(), "color-scheme")) return false;
  const Held<GSettings> settings(g_settings_new("org.gnome.desktop.interface"));
  const HeldText scheme(g_settings_get_string(settings.get(), "color-scheme"));
  return scheme && std::strcmp(scheme.get(), "prefer-dark") == 0;
}

// Set as the default, so the window and the dialogs it opens all carry it.
void set_window_icons() {
  Held<GList, free_object_list> pixbufs;
  for (const auto png : window_icons()) {
    const Held<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr) {
      pixbufs.reset(g_list_append(pixbufs.release(), g_object_ref(pixbuf)));
    }
  }
  gtk_window_set_default_icon_list(pixbufs.get());
}

// The page's storage lives in the application's own folders, so it survives a restart.
Held<WebKitWebContext> make_web_context(const ShellFolders& folders) {
  const auto data_dir = folders.data ? (*folders.data / "webview").string() : std::string();
  const auto cache_dir = folders.cache ? (*folders.cache / "webview").string() : std::string();
  const Held<WebKitWebsiteDataManager> manager(
      folders.data
          ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral());
  Held<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
  register_app_scheme(context.get());
  return context;
}

// WebKit can call a load finished while the document is still interactive and its module
// script has not run yet (a busy machine shows it); the page is ready once its own load event
// has passed, which waits for that script.
constexpr const char* kAwaitPageReady = R"JS(
if (document.readyState !== "complete") {
  await new Promise((ready) => window.addEventListener("load", ready, { once: true }));
}
)JS";

void on_page_ready(GObject* source, GAsyncResult* result, gpointer data) {
  HeldError error;
  const Held<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, out_param(error)));
  // A document replaced before it was ready tells of its successor with a load of its own.
  if (!value) return;
  auto* main = static_cast<GtkMainWindow*>(data);
  if (main->page_loaded) main->page_loaded();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* main = static_cast<GtkMainWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !main->page_loaded) return;
  webkit_web_view_call_async_javascript_function(view, kAwaitPageReady, -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_page_ready, main);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* main = static_cast<GtkMainWindow*>(data);
  main->window = nullptr;
  main->view = nullptr;
  gtk_main_quit();
}

}  // namespace

void GtkMainWindow::open(const WindowConfig& config, const ShellFolders& folders, Bridge& bridge) {
  set_window_icons();
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window = GTK_WINDOW(widget);
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_window_background(config.background);

  const auto context = make_web_context(folders);
  const Held<WebKitUserContentManager> content(webkit_user_content_manager_new());
  bridge.attach(content.get());
  // Floating: the window takes it over below.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                      "user-content-manager", content.get(),
                                      "is-controlled-by-automation", automated, nullptr));
  if (automated) allow_automation(context.get(), *this);
  apply_navigation_policy(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  const GdkRGBA background = to_gdk(config.background);
  webkit_web_view_set_background_color(view, &background);

  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show_all(widget);
  webkit_web_view_load_uri(view, page_url(config).c_str());
}

std::optional<MainWindow::Theme> GtkMainWindow::theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gboolean prefer_dark = FALSE;
  gchar* raw_name = nullptr;
  // A variadic getter: the holder cannot stand in for the out parameter here.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &raw_name, nullptr);
  const HeldText theme_name(raw_name);
  const std::string name = lower(theme_name ? theme_name.get() : "");
  if (prefer_dark || name.ends_with("-dark") || name.ends_with(":dark")) return Theme::Dark;
  return desktop_prefers_dark() ? Theme::Dark : Theme::Light;
}

bool GtkMainWindow::set_window_background(Rgba c) {
  if (!window) return false;
  if (!css_) {
    css_.reset(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(css_.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string rule =
      fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", c.red, c.green, c.blue);
  return gtk_css_provider_load_from_data(css_.get(), rule.c_str(), -1, nullptr);
}

bool GtkMainWindow::set_webview_background(Rgba c) {
  if (!view) return false;
  const GdkRGBA rgba = to_gdk(c);
  webkit_web_view_set_background_color(view, &rgba);
  return true;
}

void GtkMainWindow::unminimize() {
  if (window) gtk_window_deiconify(window);
}

void GtkMainWindow::focus() {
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

}  // namespace tsn
