/*
 * Runs the startup housekeeping: it removes two cache subfolders, writes a random install id when
 * none is usable, drops old saved sessions and gives a dark-themed window a dark background. It
 * also raises the window when the program is started again. setup_app_folders runs the steps in
 * that order and skips a step whose folder or window is absent. Each step gives up quietly on
 * failure, so later steps still run.
 */
#include "app/setup.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "app/scan/session.h"
#include "base/text.h"

namespace tsn {
namespace fs = std::filesystem;

// The error_code overload keeps a missing or locked folder from throwing.
void remove_cache_folders(const fs::path& cache_dir) {
  for (const char* name : {"images", "previews"}) {
    std::error_code ec;
    // remove_all takes a symbolic link away as a link and leaves what it points to.
    fs::remove_all(cache_dir / name, ec);
  }
}

void ensure_install_id(const fs::path& data_dir) {
  const fs::path path = data_dir / "install-id";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // An id is kept only when it reads fully, is valid UTF-8 and is at least 16 bytes long.
      // Otherwise a new one replaces it.
      if (!in.bad() && is_utf8(text) && text.size() >= 16) return;
    }
  }
  // Libsodium must be initialised before randombytes_buf is used.
  if (sodium_init() < 0) return;
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Sixteen bytes encode to 22 characters plus a terminating NUL, so a buffer of 23 is needed. The
  // 22-character id passes the length check on the next start.
  char encoded[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, bytes, sizeof bytes,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return;
  // O_TRUNC overwrites a short or invalid old id. O_CLOEXEC keeps the descriptor out of child
  // processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string id(encoded);
  (void)!::write(fd, id.data(), id.size());
  ::close(fd);
}

void colour_main_window(MainWindow* window) {
  if (!window) return;
  auto theme = window->theme();
  // An unknown theme is treated like a light one and leaves the default colours.
  if (!theme || *theme != MainWindow::Theme::Dark) return;
  // The web view is coloured only when the window itself accepted the colour.
  if (window->set_window_background(kDarkBackground))
    window->set_webview_background(kDarkBackground);
}

void setup_app_folders(const ShellFolders& folders, MainWindow* window) {
  if (folders.cache) remove_cache_folders(*folders.cache);
  if (folders.data) ensure_install_id(*folders.data);
  if (folders.data) remove_old_sessions(*folders.data, std::chrono::system_clock::now());
  colour_main_window(window);
}

void focus_main_window(MainWindow* window) {
  if (!window) return;
  // The window is unminimized first, so that focus goes to a window that is shown.
  window->unminimize();
  window->focus();
}

}  // namespace tsn
