// The custom scheme that serves the built-in interface files to the view.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "app/config.h"

namespace tsn {

// Where the view finds the page the configuration names.
std::string page_url(const WindowConfig& window);

// Serves the built-in files under kAppOrigin, each with the content security policy, in
// every view of the context.
void register_app_scheme(WebKitWebContext* context);

}  // namespace tsn
