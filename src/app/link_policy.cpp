/*
 * Classifies a navigation the web view reports as allow, open outside or ignore, from its kind,
 * URI, click and modifier keys.
 */
#include "app/link_policy.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace halvern {

namespace {

bool is_app_page(std::string_view uri) { return uri.starts_with("halvern://app/") || uri == "about:blank"; }

bool has_external_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(uri.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

NavigationDecision decide_navigation(const NavigationRequest& request) {
  if (request.kind == NavigationKind::navigation && is_app_page(request.uri) && !request.ctrl_or_shift) {
    return NavigationDecision::allow;
  }
  // E.g. a main-button click on a target "_blank" https link returns open_external, while the same
  // click in the same window without Ctrl or Shift is ignored.
  bool opens_outside = request.kind == NavigationKind::new_window || request.ctrl_or_shift;
  if (request.link_click && request.mouse_button == 1 && !request.meta_or_alt && opens_outside &&
      has_external_scheme(request.uri)) {
    return NavigationDecision::open_external;
  }
  return NavigationDecision::ignore;
}

}  // namespace halvern
