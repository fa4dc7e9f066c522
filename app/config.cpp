/*
 * Builds the fixed configuration and the page's security rules. generate_config fills in the
 * build-time site and key settings, and refuses a malformed version or site address.
 * content_security_policy adds a page's script hashes to the base policy. plugin_command_allowed
 * checks a plug-in command against a fixed list through a copy sorted at compile time.
 */
#include "app/config.h"

#include <algorithm>
#include <array>

#ifndef TSN_SITE_BASE
// A build can define this and the key below; otherwise these defaults are compiled in, and
// valid_site checks the site either way.
#define TSN_SITE_BASE "https://tessarin.app"
#endif
#ifndef TSN_UPDATE_PUBKEY
#define TSN_UPDATE_PUBKEY ""
#endif

namespace tsn {
namespace {

// Grouped by plug-in for reading, not sorted; lookups go through kSorted. Matching is exact and
// case-sensitive, and any command not listed is refused.
constexpr std::string_view kAllowed[] = {
    // app
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|shell_version",
    // dialog
    "plugin:dialog|open",
    // event
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // path
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// Sorted once at compile time, which a constexpr std::sort allows from C++20, so that each check
// is a binary search rather than a scan.
constexpr auto kSorted = [] {
  std::array<std::string_view, std::size(kAllowed)> sorted{};
  std::copy(std::begin(kAllowed), std::end(kAllowed), sorted.begin());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();

bool valid_version(std::string_view v) {
  // major.minor.patch, each a number without leading zeros.
  int parts = 0;
  std::size_t i = 0;
  while (i <= v.size()) {
    std::size_t end = v.find('.', i);
    if (end == std::string_view::npos) end = v.size();
    auto part = v.substr(i, end - i);
    if (part.empty() || (part.size() > 1 && part[0] == '0') ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++parts;
    i = end + 1;
  }
  return parts == 3;
}

bool valid_site(std::string_view site) {
  constexpr std::string_view scheme = "https://";
  return site.size() > scheme.size() && site.substr(0, scheme.size()) == scheme &&
         site.back() != '/' && site.find_first_of(" \t\r\n\\@") == std::string_view::npos;
}

}  // namespace

ConfigResult generate_config() {
  AppConfig config;
  config.site_base = TSN_SITE_BASE;
  // Only the version and the site are checked below; the key is taken as built.
  config.update_pubkey = TSN_UPDATE_PUBKEY;
  if (!valid_version(config.version)) {
    return ConfigResult::failure("the built-in version is not a semantic version");
  }
  if (!valid_site(config.site_base)) {
    return ConfigResult::failure("the built-in site address is not an https origin");
  }
  return config;
}

std::string content_security_policy(std::span<const std::string> script_hashes) {
  std::string policy(kPolicyBase);
  std::string hashes;
  // Each hash gets a leading space, so hashes A and B give " A B"; with no hashes this is empty
  // and nothing is inserted.
  for (const auto& hash : script_hashes) hashes += " " + hash;
  constexpr std::string_view script_src = "script-src 'self'";
  // The hashes go straight after "script-src 'self'", which kPolicyBase contains: "...; script-src
  // 'self' A B; connect-src ipc:".
  policy.insert(policy.find(script_src) + script_src.size(), hashes);
  policy += " ";
  // Appended at the very end, the origin joins the last directive, connect-src, as a second source
  // next to ipc:.
  policy += kIpcOrigin;
  return policy;
}

std::span<const std::string_view> allowed_plugin_commands() {
  // In the list's own grouped order, not the sorted one.
  return kAllowed;
}

bool plugin_command_allowed(std::string_view window_label, std::string_view command) {
  // Only the window labelled "main" may call plug-in commands; any other label is refused before
  // the list is searched.
  if (window_label != "main") return false;
  return std::binary_search(kSorted.begin(), kSorted.end(), command);
}

}  // namespace tsn
