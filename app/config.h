// The configuration built into the program: identity, the one window, the content policy and
// the plug-in commands the page may call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace tsn {

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0xff;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = "Tessarin";
  int width = 1200, height = 780;
  int min_width = 1040, min_height = 700;
  Rgba background{0xdd, 0xe6, 0xf4, 0xff};
};

// What a dark theme gives the window at start-up instead of the configured background.
inline constexpr Rgba kDarkBackground{0x12, 0x15, 0x1c, 0xff};

struct AppConfig {
  std::string_view product_name = "Tessarin";
  std::string_view version = "1.0.0";
  std::string_view identifier = "app.tessarin.desktop";
  std::string_view description = "Tessarin desktop app";
  std::string_view package_name = "tessarin";
  WindowConfig window;
  // The maker's web-site origin (https, no trailing "/"); a build setting.
  std::string site_base;
  // The minisign public key updates must be signed with, as the Base64 of its key file; a
  // build setting.
  std::string update_pubkey;
};

// Builds the configuration; fails only if a built-in value is malformed, which the tests rule
// out. The text of the failure is what start-up reports.
using ConfigResult = TextResult<AppConfig>;
ConfigResult generate_config();

// The window icon as PNG files rendered from one drawing when the program is built, 32, 128
// and 256 pixels square in that order; the first is the default icon.
std::span<const std::span<const std::uint8_t>> window_icons();

// The scheme and host the built-in files are served from; the page is at kAppOrigin + "/" +
// the window's url.
inline constexpr std::string_view kAppScheme = "tsn";
inline constexpr std::string_view kAppOrigin = "tsn://app";

// The origin the policy names for the command bridge.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kPolicyBase =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src ipc:";

// The policy a page is served with: the base policy, the IPC origin, and the page's script
// hashes added to script-src.
std::string content_security_policy(std::span<const std::string> script_hashes);

// The plug-in commands the main window's page may call, as "plugin:NAME|COMMAND".
std::span<const std::string_view> allowed_plugin_commands();
bool plugin_command_allowed(std::string_view window_label, std::string_view command);

}  // namespace tsn
