#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/gtk/facility_check.h"
#include "app/gtk/shell.h"

namespace halvern::gtk {

// The window's check of itself under `--self-test`: once the page reports ready, it probes the
// page's security policy from inside, asks for a window below the minimum size and checks the
// refusal, with options.check_facilities runs a FacilityCheck, optionally writes a screenshot,
// then destroys the window (after options.hold_ms when it passed). Any failure reported to it, or
// no ready report within its deadline, fails it instead.
// The verdict goes to stdout ("self-test passed: ...") or stderr ("self-test failed: ...").
//
// GTK thread only. `window` and `view` belong to the shell; the window's destruction is noticed,
// after which the test touches neither. The object must outlive the main loop run.
class SelfTest {
 public:
  SelfTest(GtkWindow* window, WebKitWebView* view, const ShellOptions& options);
  ~SelfTest();
  SelfTest(const SelfTest&) = delete;
  SelfTest& operator=(const SelfTest&) = delete;

  // The page's own start-up report: ok, or the reason it failed.
  void page_ready(bool ok, const std::string& error);
  // Something the shell saw go wrong (the web process ended, a load failed). First verdict wins.
  void fail(const std::string& message);
  // 1 once it failed, else 0 (also when the window was closed from outside before a verdict).
  int exit_status() const { return m_exit_status; }
  // A link the shell's policy would hand to the system. True when the test took it instead: it
  // does while it checks the facilities, so that no browser starts.
  bool take_link(const std::string& uri);

 private:
  void probe_policy();
  void check_minimum_size();
  void verify_minimum_size();
  void check_facilities();
  void settle_then_screenshot();
  void take_screenshot();
  void finish(int status, const std::string& message);
  void close_window();
  // Runs `step` once after `ms` milliseconds unless the test has finished or the window is gone.
  void after(guint ms, void (SelfTest::*step)());

  GtkWindow* m_window;
  WebKitWebView* m_view;
  ShellOptions m_options;
  std::unique_ptr<FacilityCheck> m_facility_check;  // only with options.check_facilities
  std::string m_facilities_summary;
  gulong m_destroy_handler = 0;
  guint m_deadline_source = 0;
  guint m_step_source = 0;
  void (SelfTest::*m_pending_step)() = nullptr;
  int m_exit_status = 0;
  bool m_done = false;
};

}  // namespace halvern::gtk
