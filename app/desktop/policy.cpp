/*
 * Keeps the web view on the built-in page. The decide-policy handler lets navigations to addresses
 * under kAppOrigin proceed and ignores every other navigation and every new-window request.
 * apply_navigation_policy also turns off script-opened windows and developer extras.
 */
#include "app/desktop/policy.h"

#include <cstring>
#include <string>

#include "app/config.h"

namespace tsn {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (is_own_page(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    // Returning FALSE leaves every other decision, such as responses, to WebKit's default
    // handling.
    default:
      return FALSE;
  }
}

}  // namespace

bool is_own_page(const char* uri) {
  // The trailing slash stops an origin that merely begins with the same text from matching. A null
  // address never matches.
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void apply_navigation_policy(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace tsn
