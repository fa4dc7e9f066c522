/*
 * Serves the built-in interface files to the web view through a custom scheme. register_app_scheme
 * installs serve_file for the scheme and marks the scheme secure and CORS-enabled. serve_file
 * turns the address into a key and looks the key up in the embedded assets. It answers with the
 * body as a memory stream, its content type, a content security policy built from that file's
 * hashes, and no-store caching, or else with a not-found error.
 */
#include "app/desktop/scheme.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/assets.h"
#include "app/desktop/held.h"

namespace tsn {
namespace {

// The key of the built-in file an address names, or nothing for an address outside the
// built-in origin.
std::optional<std::string> asset_key(const std::string& uri) {
  const std::string origin(kAppOrigin);
  // An address is taken only when it starts with the origin and the very next character is a
  // slash. For an origin O, "O/index.html" gives the key "/index.html", while "O" alone or
  // "Ox/index.html" give nothing.
  if (uri.compare(0, origin.size(), origin) != 0 || uri.size() <= origin.size() ||
      uri[origin.size()] != '/') {
    return std::nullopt;
  }
  std::string key = uri.substr(origin.size());
  // Query and fragment are cut off, so "/app.js?v=2#top" is looked up as "/app.js".
  return key.substr(0, key.find_first_of("?#"));
}

void finish_not_found(WebKitURISchemeRequest* request) {
  const HeldError error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// The stream reads the body in place; the body goes when the stream lets its bytes go.
Held<GInputStream> body_stream(std::string body) {
  // The string is moved to the heap and deleted by the bytes' free function. The body therefore
  // lives as long as the reference the stream keeps, even after this function's own holder of the
  // bytes lets go at return.
  auto* owned = new std::string(std::move(body));
  const Held<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  return Held<GInputStream>(g_memory_input_stream_new_from_bytes(bytes.get()));
}

void serve_file(WebKitURISchemeRequest* request, gpointer) {
  const auto key = asset_key(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> body = key ? embedded_assets().get(*key) : std::nullopt;
  if (!body) {
    finish_not_found(request);
    return;
  }
  // The size is read here, before the body is moved into the stream.
  const auto size = static_cast<gint64>(body->size());
  const auto stream = body_stream(std::move(*body));
  const Held<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(content_type_for(*key)).c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const auto hashes = embedded_assets().csp_hashes(*key);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              content_security_policy(hashes).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string page_url(const WindowConfig& window) {
  return fmt::format("{}/{}", kAppOrigin, window.url);
}

void register_app_scheme(WebKitWebContext* context) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, or the page's module script is refused.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tsn
