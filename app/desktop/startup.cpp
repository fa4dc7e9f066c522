// The process entry: the configuration, the single-instance guard, the shell and its state,
// the window, the setup step and the main loop.
#include <glib-unix.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "app/assets.h"
#include "app/desktop/automation.h"
#include "app/desktop/bridge.h"
#include "app/desktop/desktop.h"
#include "app/desktop/desktop_services.h"
#include "app/desktop/window.h"
#include "app/dispatcher.h"
#include "app/restart.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "base/thread.h"
#include "platform/folders.h"

namespace tsn {
namespace {

// The whole program's state, made once and kept until the process ends.
struct Desktop {
  AppConfig config;
  ShellFolders folders;
  AppState state;
  std::shared_ptr<Enhancer> enhancer = std::make_shared<Enhancer>();
  TaskRuntime runtime;
  MainQueue queue;
  GtkMainWindow main;
  // Shared with the scan threads, which may still hold it while the process ends.
  std::shared_ptr<PageEvents> events = std::make_shared<PageEvents>(queue, main);
  GioOpener opener;
  NativeDialogs dialogs{queue};
  std::unique_ptr<ShellHandle> shell;
  std::unique_ptr<Bridge> bridge;
  DesktopHooks hooks;
  std::optional<SingleInstance> guard;
  RestartCommand restart;
};

// Second starts are heard on a thread of their own: reading one may wait (bounded), and the
// window must not wait with it.
void listen_for_second_starts(Desktop& d) {
  start_detached_service_thread([&d] {
    for (;;) {
      pollfd p{d.guard->fd(), POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0) continue;
      auto start = d.guard->accept_one();
      if (!start) continue;
      d.queue.post([&d, token = std::move(start->activation_token)]() mutable {
        d.main.activation_token = std::move(token);
        focus_main_window(d.main.window ? &d.main : nullptr);
        if (d.hooks.second_start) d.hooks.second_start();
      });
    }
  });
}

gboolean on_terminate(gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  if (d->main.window) {
    gtk_widget_destroy(GTK_WIDGET(d->main.window));
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

void* generate_config_thread(void* out) {
  auto& result = *static_cast<std::optional<ConfigResult>*>(out);
  result = generate_config();
  if (!*result) {
    std::fprintf(stderr, "creating the generated configuration failed: %s\n",
                 result->error().c_str());
    std::fflush(stderr);
    _exit(101);
  }
  (void)embedded_assets();
  return nullptr;
}

// The configuration is built on a thread of its own with a large stack, and joined.
AppConfig build_config_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  auto result = std::make_unique<std::optional<ConfigResult>>();
  pthread_t thread;
  int err = pthread_create(&thread, &attr, generate_config_thread, result.get());
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(101);
  }
  err = pthread_join(thread, nullptr);
  if (err != 0) {
    std::fprintf(stderr, "failed to join thread: %s\n", std::strerror(err));
    std::exit(101);
  }
  return std::move(**result).value();
}

// What the launcher gave this start to raise a window with: Wayland's activation token, or the
// X11 startup id. Read before the toolkit starts, which takes them out of the environment.
std::string launcher_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

// The guard's socket name must differ per account even for an account without a name.
std::string instance_user() {
  std::string name = user_name();
  return name.empty() ? std::to_string(getuid()) : name;
}

// One running copy per user and data folder: false when this start handed over to it.
bool claim_single_instance(Desktop& d, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  char cwd_buf[4096];
  const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  d.guard.emplace(SingleInstance::claim(
      instance_socket_name(d.config.identifier, instance_user(), d.folders.data.value_or("")), args,
      cwd, launcher_token()));
  return d.guard->role() != SingleInstance::Role::Handed;
}

void make_shell(Desktop& d) {
  d.shell = std::make_unique<ShellHandle>(ShellHandle{
      d.config, d.folders, d.state, d.runtime, default_app_handle(d.events), d.opener, d.dialogs});
  d.shell->pictures_folder = xdg_pictures_folder;
  d.shell->enhancer = d.enhancer;
  d.shell->restart = [&d] {
    const std::string why = restart_process(d.restart);
    std::fprintf(stderr, "error while restarting Tessarin: %s\n", why.c_str());
  };
  d.bridge = std::make_unique<Bridge>(d.queue, d.main, *d.shell, d.config.window.label);
}

void open_main_window(Desktop& d, bool automated) {
  d.main.automated = automated;
  d.main.page_loaded = [&d] {
    if (d.hooks.page_loaded) d.hooks.page_loaded(*d.events);
  };
  d.main.open(d.config.window, d.folders, *d.bridge);
  d.dialogs.set_parent(d.main.window);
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
  // Before the toolkit takes its own arguments out of argv.
  d->restart = restart_command_at_start(argc, argv);
  d->config = build_config_on_thread();
  d->folders = ShellFolders::for_identifier(d->config.identifier);
  if (!claim_single_instance(*d, argc, argv)) return 0;

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Tessarin: cannot open the display\n");
    return 1;
  }
  make_shell(*d);
  open_main_window(*d, automation_requested(argc, argv));
  setup_app_folders(d->folders, d->main.window ? &d->main : nullptr);
  if (d->guard->role() == SingleInstance::Role::First) listen_for_second_starts(*d);
  g_unix_signal_add(SIGTERM, on_terminate, d.get());
  g_unix_signal_add(SIGINT, on_terminate, d.get());
  gtk_main();

  // Nothing of the program's own runs at exit: running tasks end with the process.
  std::fflush(stdout);
  _exit(0);
}

}  // namespace tsn
