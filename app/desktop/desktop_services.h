// The desktop services behind the application handle: the main-thread queue that carries
// answers and events to the page, the opener and the file dialog.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <mutex>

#include "app/services.h"

namespace tsn {

// Work for the main thread, posted from any thread and run in the order posted, so an event
// never overtakes one emitted before it.
class MainQueue {
 public:
  void post(std::function<void()> work);

 private:
  static gboolean drain(gpointer self);
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

class GioOpener final : public Opener {
 public:
  bool open_url(const std::string& url) override;
  // Through the file manager's ShowItems when there is a session bus, else the folder that
  // holds the item.
  void reveal(const std::string& path, Revealed done) override;
};

class NativeDialogs final : public Dialogs {
 public:
  explicit NativeDialogs(MainQueue& queue) : queue_(queue) {}
  void set_parent(GtkWindow* parent) { parent_ = parent; }
  void open(const Json& options, Reply reply) override;

 private:
  MainQueue& queue_;
  GtkWindow* parent_ = nullptr;
};

}  // namespace tsn
