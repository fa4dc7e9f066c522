// The desktop program with a probe, for the smoke test: once the page has loaded it reports
// on standard output what the page saw (its module script, a command round trip, refused
// plug-in commands, the stored preference) and which events reached it, in order; the
// window's icons and a second start are reported too. TSN_SMOKE_MARK is the value the probe stores
// in the page.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/desktop/desktop.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

constexpr const char* kProbe = R"JS(
const call = (cmd, args) => new Promise((resolve) => {
  const id = 900000 + Math.floor(Math.random() * 99999);
  const on = (e) => {
    const reply = JSON.parse(e.detail);
    if (reply.id !== id) return;
    window.removeEventListener("tsn:reply", on);
    resolve("error" in reply ? { error: reply.error } : { ok: reply.ok });
  };
  window.addEventListener("tsn:reply", on);
  window.dispatchEvent(new CustomEvent("tsn:call", { detail: JSON.stringify({ id, cmd, args }) }));
});
window.__smokeEvents = [];
window.addEventListener("tsn:event", (e) => window.__smokeEvents.push(JSON.parse(e.detail)));
const stored = localStorage.getItem("tsn.smoke");
localStorage.setItem("tsn.smoke", mark);
return JSON.stringify({
  module: document.documentElement.classList.contains("platform-linux"),
  stored,
  status: await call("account_status", {}),
  version: await call("plugin:app|version", {}),
  save: await call("plugin:dialog|save", {}),
  unknown: await call("Account_status", {}),
  direct: typeof window.webkit?.messageHandlers?.tsn,
});
)JS";

// The events as the page saw them, once the last one sent has reached it; however long that
// takes on a busy machine.
constexpr const char* kEventsSeen = R"JS(
const last = () => window.__smokeEvents.some((e) => e.event === "scan-progress");
if (!last()) {
  await new Promise((seen) => window.addEventListener("tsn:event", () => last() && seen()));
}
return JSON.stringify(window.__smokeEvents);
)JS";

}  // namespace

int main(int argc, char** argv) {
  const char* mark_env = std::getenv("TSN_SMOKE_MARK");
  const std::string mark = mark_env ? mark_env : "";
  tsn::DesktopHooks hooks;
  hooks.page_loaded = [mark](tsn::DesktopPage& page) {
    std::string icons;
    GList* list = gtk_window_get_default_icon_list();
    for (GList* it = list; it; it = it->next) {
      auto* pixbuf = static_cast<GdkPixbuf*>(it->data);
      icons += fmt::format(" {}x{}", gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    }
    g_list_free(list);
    say("smoke: icons" + icons);
    const std::string body = fmt::format("const mark = {};\n{}", tsn::Json(mark).dump(), kProbe);
    page.run_script(body, [&page](std::string result) {
      say("smoke: probe " + result);
      // Events from a thread other than the main one, many at once: they must arrive whole
      // and in order.
      std::thread([&page] {
        for (int i = 0; i < 40; ++i) page.emit("scan-found", tsn::Json{{"n", i}});
        page.emit("scan-progress", tsn::Json{{"phase", "done"}});
      }).join();
      page.run_script(kEventsSeen, [](std::string events) { say("smoke: events " + events); });
    });
  };
  hooks.second_start = [] { say("smoke: second start"); };
  return tsn::run_desktop(argc, argv, std::move(hooks));
}
