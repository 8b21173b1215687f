#pragma once

#include <string_view>

namespace halvern {

enum class NavigationKind { navigation, new_window };

enum class NavigationDecision {
  allow,          // the app's own page
  open_external,  // hand the URL to the system's default handler, stay on the page
  ignore,         // neither follow it nor open it anywhere
};

struct NavigationRequest {
  NavigationKind kind = NavigationKind::navigation;
  std::string_view uri;
  bool link_click = false;   // a user's click on a link, not a script's navigation
  unsigned mouse_button = 0;  // 1 is the main button
  bool ctrl_or_shift = false;
  bool meta_or_alt = false;
};

// The window never navigates away from its own page: a main-button click on a link that opens a new
// window (target "_blank"), or on any link with Ctrl or Shift held, and without Meta or Alt, goes
// to the system's handler when its scheme is http, https, mailto or tel; everything else outside the
// app is ignored.
NavigationDecision decide_navigation(const NavigationRequest& request);

}  // namespace halvern
