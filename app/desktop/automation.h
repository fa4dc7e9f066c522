// Driving the window from a WebDriver client (WebKitWebDriver), for the end-to-end test of the
// real program. Off unless the program is started with --automation.
#pragma once

#include <webkit2/webkit2.h>

namespace tsn {

class GtkMainWindow;

// True when the command line asks for it; nothing else turns it on.
bool automation_requested(int argc, char** argv);

// Lets a driver's session take the window's own view rather than open a window of its own, and
// lets it close the window when the session ends. Called once the window's view is built, and
// built controlled by automation in this context.
void allow_automation(WebKitWebContext* context, GtkMainWindow& main);

}  // namespace tsn
