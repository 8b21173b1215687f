#include <gtest/gtest.h>

#include "app/link_policy.h"

namespace halvern {
namespace {

TEST(LinkPolicy, OnlyClicksThatAskForANewWindowLeaveTheApp) {
  using K = NavigationKind;
  using D = NavigationDecision;
  struct Case {
    K kind;
    const char* uri;
    bool link_click;
    unsigned button;
    bool ctrl_or_shift, meta_or_alt;
    D expected;
  } cases[] = {
      {K::navigation, "halvern://app/index.html", false, 0, false, false, D::allow},
      {K::navigation, "about:blank", false, 0, false, false, D::allow},
      {K::new_window, "https://example.org/", true, 1, false, false, D::open_external},
      {K::new_window, "HTTP://example.org/", true, 1, false, false, D::open_external},
      {K::new_window, "mailto:a@b.c", true, 1, false, false, D::open_external},
      {K::new_window, "tel:+123", true, 1, false, false, D::open_external},
      {K::navigation, "https://example.org/", true, 1, true, false, D::open_external},  // Ctrl/Shift on a plain link
      {K::navigation, "https://example.org/", true, 1, false, false, D::ignore},        // plain link: stays
      {K::new_window, "https://example.org/", true, 1, false, true, D::ignore},         // Meta/Alt held
      {K::new_window, "https://example.org/", true, 2, false, false, D::ignore},        // middle button
      {K::new_window, "https://example.org/", false, 0, false, false, D::ignore},       // window.open by script
      {K::new_window, "file:///etc/passwd", true, 1, false, false, D::ignore},
      {K::new_window, "javascript:alert(1)", true, 1, false, false, D::ignore},
      {K::navigation, "halvern://other/x", false, 0, false, false, D::ignore},
      {K::navigation, "data:text/html,<b>x</b>", false, 0, false, false, D::ignore},
  };
  for (const auto& c : cases) {
    NavigationRequest request{c.kind, c.uri, c.link_click, c.button, c.ctrl_or_shift, c.meta_or_alt};
    EXPECT_EQ(decide_navigation(request), c.expected) << c.uri;
  }
}

}  // namespace
}  // namespace halvern
