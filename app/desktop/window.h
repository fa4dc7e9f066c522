// The main window: a GTK window holding the view of the built-in page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/desktop/held.h"
#include "app/folders.h"
#include "app/setup.h"

namespace tsn {

class Bridge;

class GtkMainWindow final : public MainWindow {
 public:
  // Both null once the window is closed.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The token of the start that asked for the window, used by the next focus().
  std::string activation_token;
  // Called on the main thread each time the page has finished loading and its scripts have
  // run.
  std::function<void()> page_loaded;
  // Set before open(): the view is then built for a WebDriver session to drive.
  bool automated = false;

  // Builds the window and its view with the bridge attached, shows it and loads the page.
  // Closing the window ends the main loop.
  void open(const WindowConfig& config, const ShellFolders& folders, Bridge& bridge);

  std::optional<Theme> theme() override;
  bool set_window_background(Rgba colour) override;
  bool set_webview_background(Rgba colour) override;
  void unminimize() override;
  void focus() override;

 private:
  Held<GtkCssProvider> css_;
};

}  // namespace tsn
