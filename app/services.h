// The pieces of the machine that commands reach through the shell handle; the desktop program
// and the test host each supply their own. Events to the interface go through the scan
// service's EventEmitter, the one emitter of the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/call.h"

namespace tsn {

// Opens addresses and folders with the desktop's own handlers.
class Opener {
 public:
  virtual ~Opener() = default;
  // True when the default handler for the address was started.
  virtual bool open_url(const std::string& url) = 0;
  // Called once with nothing, or with an error text when the item could not be shown.
  using Revealed = std::function<void(std::optional<std::string>)>;
  // Shows one item, selected, in the file manager. It never waits for the file manager on the
  // calling thread: done may be called later, on the desktop's own loop.
  virtual void reveal(const std::string& path, Revealed done) = 0;
};

// The shell's own plug-in operations that need the desktop (the file dialog).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Answers the chosen path as a JSON string, or null when the user cancels.
  virtual void open(const Json& options, Reply reply) = 0;
};

}  // namespace tsn
