// The desktop program on GTK and WebKitGTK: one window with the built-in page, the command
// bridge, events, the file dialog, the opener and the single-instance guard.
#pragma once

#include <functional>
#include <string>

#include "app/call.h"

namespace tsn {

// What a probe can do with the running page; used only by the smoke test's program.
class DesktopPage {
 public:
  virtual ~DesktopPage() = default;
  // Runs an async function body in the page's own world and hands its JSON-encoded result
  // (or the error text) to done, on the main thread.
  virtual void run_script(const std::string& body, std::function<void(std::string)> done) = 0;
  // Emits an event to the interface, as any backend thread does.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

struct DesktopHooks {
  std::function<void(DesktopPage&)> page_loaded;
  std::function<void()> second_start;
};

// The process entry: runs until the window is closed or the process is told to end.
int run_desktop(int argc, char** argv, DesktopHooks hooks = {});

}  // namespace tsn
