// The setup step run once while the shell starts: tidy the folders, make sure the install id
// exists, forget old saved sessions, and colour a dark-themed window.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/config.h"
#include "app/folders.h"

namespace tsn {

// The main window as the setup step and the second-start handling see it.
class MainWindow {
 public:
  enum class Theme { Light, Dark };
  virtual ~MainWindow() = default;
  virtual std::optional<Theme> theme() = 0;
  virtual bool set_window_background(Rgba colour) = 0;
  virtual bool set_webview_background(Rgba colour) = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
};

// Each step's failure is ignored and the next step runs; the step always succeeds. window is
// null when the main window is gone.
void setup_app_folders(const ShellFolders& folders, MainWindow* window);

// The steps, one by one; the saved sessions are the scan service's (remove_old_sessions).
void remove_cache_folders(const std::filesystem::path& cache_dir);
void ensure_install_id(const std::filesystem::path& data_dir);
void colour_main_window(MainWindow* window);

// Brings the running application's window forward when the user starts it again.
void focus_main_window(MainWindow* window);

}  // namespace tsn
