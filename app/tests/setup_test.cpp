/*
 * Tests the start-up steps: keeping or making an install id, removing cache folders, colouring and
 * raising the main window, and setup_app_folders, which runs them together. A stored id is kept
 * when it is valid UTF-8 of at least 16 bytes. Otherwise a new 22-character id of letters, digits,
 * '-' and '_' is written. FakeWindow records each window call as a string, so tests can compare
 * the exact sequence of calls.
 */
#include "app/setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "test_app.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode returns the stored bytes unchanged, so a trailing newline or invalid UTF-8 compares
// exactly.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Checks the shape of a freshly made id: exactly 22 characters from letters, digits, '-' and '_'.
bool is_install_id(const std::string& id) {
  return id.size() == 22 && id.find_first_not_of(
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                "0123456789-_") == std::string::npos;
}

TEST(Setup, InstallIdIsMadeWhenMissingShortOrNotText) {
  struct Case {
    std::optional<std::string> stored;
    bool kept;
  };
  // The size boundary is 16 bytes: 15 is replaced and 16 is kept. The content need not look like
  // an id, but bytes that are not UTF-8, including an overlong encoding, force a new one.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {"not an id, but long enough\n", true},
      {std::string("\xff\xfe") + std::string(20, 'a'), false},  // not UTF-8
      {std::string("\xc0\xaf") + std::string(20, 'a'), false},  // overlong
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The parents of data do not exist, so in the nullopt case ensure_install_id must create them
    // before writing.
    const auto data = dir.path() / "missing" / "data";
    if (c.stored) {
      fs::create_directories(data);
      std::ofstream(data / "install-id", std::ios::binary) << *c.stored;
    }
    ensure_install_id(data);
    const std::string now = read(data / "install-id");
    if (c.kept) {
      EXPECT_EQ(now, *c.stored);
    } else {
      EXPECT_TRUE(is_install_id(now)) << now;
    }
  }
}

TEST(Setup, InstallIdsDiffer) {
  TempDir a, b;
  ensure_install_id(a.path());
  ensure_install_id(b.path());
  // Two folders get different ids, so each id is generated rather than fixed.
  EXPECT_NE(read(a.path() / "install-id"), read(b.path() / "install-id"));
}

TEST(Setup, CacheFoldersAreRemovedAndLinksAsLinks) {
  TempDir dir;
  const auto cache = dir.path() / "cache";
  fs::create_directories(cache / "images" / "deep");
  std::ofstream(cache / "images" / "deep" / "a.jpg") << "x";
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "keep.txt") << "x";
  // previews is a link to a folder outside the cache that holds keep.txt.
  fs::create_directory_symlink(dir.path() / "elsewhere", cache / "previews");
  fs::create_directories(cache / "helper");

  // images and the previews link go, and the link is removed without following it into elsewhere.
  // helper stays.
  remove_cache_folders(cache);
  EXPECT_FALSE(fs::exists(cache / "images"));
  EXPECT_FALSE(fs::is_symlink(cache / "previews"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(cache / "helper"));
  // Nothing is created where nothing was.
  remove_cache_folders(dir.path() / "none");
  EXPECT_FALSE(fs::exists(dir.path() / "none"));
}

// Records every call in order. A test chooses the theme and whether setting the window colour
// succeeds.
struct FakeWindow : MainWindow {
  std::optional<Theme> current;
  bool window_ok = true;
  std::vector<std::string> calls;
  std::optional<Theme> theme() override { return current; }
  bool set_window_background(Rgba c) override {
    calls.push_back(fmt::format("window #{:02x}{:02x}{:02x}", c.red, c.green, c.blue));
    return window_ok;
  }
  bool set_webview_background(Rgba c) override {
    calls.push_back(fmt::format("webview #{:02x}{:02x}{:02x}", c.red, c.green, c.blue));
    return true;
  }
  void unminimize() override { calls.push_back("unminimize"); }
  void focus() override { calls.push_back("focus"); }
};

TEST(Setup, OnlyADarkThemeColoursTheWindow) {
  using V = std::vector<std::string>;
  FakeWindow dark;
  dark.current = MainWindow::Theme::Dark;
  colour_main_window(&dark);
  // A dark theme sets the same colour on the window first and then on the web view.
  EXPECT_EQ(dark.calls, (V{"window #12151c", "webview #12151c"}));

  FakeWindow refused = dark;
  refused.calls.clear();
  refused.window_ok = false;
  colour_main_window(&refused);
  // When the window refuses its colour, the web view is left alone.
  EXPECT_EQ(refused.calls, V{"window #12151c"});

  FakeWindow light, unknown;
  light.current = MainWindow::Theme::Light;
  colour_main_window(&light);
  colour_main_window(&unknown);
  // A null window is accepted and does nothing.
  colour_main_window(nullptr);
  EXPECT_TRUE(light.calls.empty());
  EXPECT_TRUE(unknown.calls.empty());
}

TEST(Setup, AWholeStartTidiesEverythingAndNeverFails) {
  TempDir dir;
  ShellFolders folders{dir.path() / "data", dir.path() / "cache"};
  fs::create_directories(*folders.cache / "previews");
  fs::create_directories(*folders.data / "sessions");
  const auto old_session = *folders.data / "sessions" / "0000abcd-1000.json";
  std::ofstream(old_session) << "{}";
  // Back-dated 31 days so that setup treats the session file as old enough to delete.
  fs::last_write_time(old_session, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  FakeWindow window;
  window.current = MainWindow::Theme::Dark;
  setup_app_folders(folders, &window);
  EXPECT_FALSE(fs::exists(*folders.cache / "previews"));
  EXPECT_TRUE(is_install_id(read(*folders.data / "install-id")));
  EXPECT_FALSE(fs::exists(old_session));
  // The two background calls, for the window and then the web view.
  EXPECT_EQ(window.calls.size(), 2u);
  // No folders known: every step is skipped.
  setup_app_folders(ShellFolders{}, nullptr);
}

TEST(Setup, ASecondStartBringsTheWindowForward) {
  FakeWindow window;
  focus_main_window(&window);
  // The window is unminimized before it is focused, and a null window is ignored.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "focus"}));
  focus_main_window(nullptr);
}

}  // namespace
}  // namespace tsn
