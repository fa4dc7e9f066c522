// What the view may show: the built-in page and nothing else.
#pragma once

#include <webkit2/webkit2.h>

namespace tsn {

// True for an address of the built-in files; the bridge trusts only calls from such a page.
bool is_own_page(const char* uri);

// Navigation stays on the built-in page, and no page opens a window of its own: web pages
// are opened by the backend, in the user's browser.
void apply_navigation_policy(WebKitWebView* view);

}  // namespace tsn
