#include "app/desktop/desktop_services.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

#include "app/desktop/held.h"
#include "base/log.h"
#include "base/text.h"

namespace tsn {

void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }
}

gboolean MainQueue::drain(gpointer self) {
  auto* queue = static_cast<MainQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->queue_);
    queue->scheduled_ = false;
  }
  for (auto& work : batch) {
    try {
      work();
    } catch (...) {
      // One failed delivery must not stop the ones behind it.
      log_error("delivering to the window", "an unexpected exception");
    }
  }
  return G_SOURCE_REMOVE;
}

namespace {

std::string error_text(const HeldError& error, const char* fallback) {
  return error && error->message ? error->message : fallback;
}

HeldText uri_for_path(const std::string& path) {
  const Held<GFile> file(g_file_new_for_path(path.c_str()));
  return HeldText(g_file_get_uri(file.get()));
}

// One reveal on its way: asked of the file manager on the session bus, else the folder that
// holds the item is opened. Every step is asynchronous, so the window never waits for a file
// manager that is slow to answer or does not answer at all.
struct Reveal {
  std::string path;
  Opener::Revealed done;
  HeldText uri;
};

void open_parent_folder(std::unique_ptr<Reveal> reveal) {
  const auto parent = std::filesystem::path(reveal->path).parent_path();
  const HeldText folder_uri = uri_for_path(parent.empty() ? "/" : parent.string());
  g_app_info_launch_default_for_uri_async(
      folder_uri.get(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
        HeldError error;
        if (g_app_info_launch_default_for_uri_finish(result, out_param(error))) {
          reveal->done(std::nullopt);
        } else {
          reveal->done(error_text(error, "The file manager could not be opened."));
        }
      },
      reveal.release());
}

void on_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  const Held<GVariant, g_variant_unref> answer(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
  if (answer) {
    reveal->done(std::nullopt);
    return;
  }
  open_parent_folder(std::move(reveal));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  const Held<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
  if (!bus) {
    open_parent_folder(std::move(reveal));
    return;
  }
  const char* uris[] = {reveal->uri.get(), nullptr};
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                         nullptr, on_shown, reveal.release());
}

}  // namespace

bool GioOpener::open_url(const std::string& url) {
  HeldError error;
  return g_app_info_launch_default_for_uri(url.c_str(), nullptr, out_param(error));
}

void GioOpener::reveal(const std::string& path, Revealed done) {
  auto reveal = std::make_unique<Reveal>(Reveal{path, std::move(done), uri_for_path(path)});
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, reveal.release());
}

namespace {

void free_text_list(GSList* list) {
  g_slist_free_full(list, g_free);
}

struct DialogCall {
  Reply reply;
  bool multiple = false;
};

void add_filters(GtkFileChooser* chooser, const Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& filter : filters) {
    if (!filter.is_object()) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    if (auto name = filter.find("name"); name != filter.end() && name->is_string()) {
      gtk_file_filter_set_name(gtk_filter, name->get<std::string>().c_str());
    }
    if (auto exts = filter.find("extensions"); exts != filter.end() && exts->is_array()) {
      for (const auto& ext : *exts) {
        if (!ext.is_string()) continue;
        // Patterns match letter case exactly; a card's files are often in capitals.
        std::string upper = ext.get<std::string>();
        const std::string small = lower(upper);
        for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(gtk_filter, std::string("*.").append(small).c_str());
        gtk_file_filter_add_pattern(gtk_filter, std::string("*.").append(upper).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    const Held<GSList, free_text_list> names(
        gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    Json paths = Json::array();
    for (GSList* it = names.get(); it; it = it->next) {
      paths.push_back(static_cast<char*>(it->data));
    }
    if (call->multiple) {
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths[0];
    }
  }
  call->reply.send(Answer::value(answer));
  // The dialog is still inside its own response (an Enter key is still being handled by its
  // widgets); releasing it here would destroy them under their feet. Let it go afterwards,
  // when the idle source that holds it is done.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, dialog,
      g_object_unref);
}

}  // namespace

void NativeDialogs::open(const Json& options, Reply reply) {
  // Called on the main thread (the dialog plug-in runs inline), but post anyway so that the
  // dialog never opens inside the bridge's own callback.
  auto call = std::make_shared<std::pair<Json, Reply>>(options, std::move(reply));
  queue_.post([this, call] {
    const Json& opts = call->first;
    auto flag = [&](const char* key) {
      auto it = opts.find(key);
      return it != opts.end() && it->is_boolean() && it->get<bool>();
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = opts.find(key);
      if (it == opts.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const bool directory = flag("directory");
    const std::string title = text("title").value_or(directory ? "Choose a folder" : "Open");
    // The toolkit labels the folder chooser's button "Open" too, which reads as opening the
    // folder rather than choosing it.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent_,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        directory ? "_Select" : nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, flag("multiple"));
    gtk_file_chooser_set_create_folders(chooser, flag("canCreateDirectories"));
    if (auto path = text("defaultPath")) {
      if (std::filesystem::is_directory(*path)) {
        gtk_file_chooser_set_current_folder(chooser, path->c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, path->c_str());
      }
    }
    add_filters(chooser, opts.is_object() && opts.contains("filters") ? opts["filters"] : Json());
    auto* pending = new DialogCall{std::move(call->second), flag("multiple")};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace tsn
