/*
 * Drives the self-test as a chain of GTK-thread steps: a start-up deadline, then page_ready, the
 * policy probe, the minimum-size check, the optional facility check, an optional screenshot and
 * finish. Steps that wait on the window manager or on painting go through after(), which keeps at
 * most one pending timed step. The destroy handler clears the window and view pointers, so later
 * steps and callbacks can tell the window is gone. finish keeps only the first verdict and closes
 * the window, either at once or after hold_ms when the test passed.
 */
#include "app/gtk/self_test.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "app/gtk/glib_ref.h"
#include "core/json.h"

namespace halvern::gtk {

namespace {

constexpr guint kDeadlineSeconds = 30;
// Far below the minimum, so a window manager that ignored the minimum would show it plainly.
constexpr WindowSize kTooSmall{300, 200};
// Pauses for the window manager to apply a resize, and for the page to paint what it loaded.
constexpr guint kResizeSettleMs = 300;
constexpr guint kRestoreSettleMs = 200;
constexpr guint kPaintSettleMs = 400;

// Checks, from inside the loaded page, that its security policy refuses inline script and eval.
constexpr const char* kPolicyProbe = R"JS(
const probe = document.createElement("script");
probe.textContent = "window.__halvernInlineRan = true;";
document.head.appendChild(probe);
let evalRan = false;
try { evalRan = eval("true"); } catch (error) { evalRan = false; }
return JSON.stringify({ inline: window.__halvernInlineRan === true, eval: evalRan === true });
)JS";

}  // namespace

SelfTest::SelfTest(GtkWindow* window, WebKitWebView* view, const ShellOptions& options)
    : m_window(window), m_view(view), m_options(options) {
  // Made only when facilities are to be checked; take_link and check_facilities both treat its
  // absence as no check.
  if (options.check_facilities) m_facility_check = std::make_unique<FacilityCheck>(window, view);
  m_destroy_handler = g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                         auto* test = static_cast<SelfTest*>(data);
                                         test->m_window = nullptr;
                                         test->m_view = nullptr;
                                         test->m_destroy_handler = 0;
                                         // The facility check is told too, so it stops touching
                                         // the window and never reports.
                                         if (test->m_facility_check) test->m_facility_check->forget_window();
                                       }),
                                       this);
  // Fires once; clearing m_deadline_source first keeps page_ready and the destructor from removing
  // a source that is already gone.
  m_deadline_source = g_timeout_add_seconds(kDeadlineSeconds, [](gpointer data) -> gboolean {
    auto* test = static_cast<SelfTest*>(data);
    test->m_deadline_source = 0;
    test->fail(fmt::format("the page did not report ready within {} s", kDeadlineSeconds));
    return G_SOURCE_REMOVE;
  }, this);
}

SelfTest::~SelfTest() {
  // The destroy handler zeroes the id, so this disconnects only while the window still lives.
  if (m_destroy_handler && m_window) g_signal_handler_disconnect(m_window, m_destroy_handler);
  if (m_deadline_source) g_source_remove(m_deadline_source);
  if (m_step_source) g_source_remove(m_step_source);
}

void SelfTest::after(guint ms, void (SelfTest::*step)()) {
  // A newer step replaces any pending one, so at most one timed step is outstanding.
  if (m_step_source) g_source_remove(m_step_source);
  m_pending_step = step;
  m_step_source = g_timeout_add(ms, [](gpointer data) -> gboolean {
    auto* test = static_cast<SelfTest*>(data);
    test->m_step_source = 0;
    auto step = std::exchange(test->m_pending_step, nullptr);
    // Skipped when the window was destroyed in the meantime; the pending step is cleared either
    // way.
    if (test->m_window) (test->*step)();
    return G_SOURCE_REMOVE;
  }, this);
}

void SelfTest::page_ready(bool ok, const std::string& error) {
  // A ready report that comes after a verdict, such as after the deadline failed the test, is
  // ignored.
  if (m_done) return;
  // The deadline is for start-up; each later step keeps time for itself.
  if (m_deadline_source) g_source_remove(std::exchange(m_deadline_source, 0));
  if (!ok) return fail(fmt::format("the page's start-up failed: {}", error));
  // Start-up time in milliseconds from options.started_us; for example, a gap of 1234567 µs prints
  // ready_ms=1234.6.
  std::printf("ready_ms=%.1f\n", static_cast<double>(g_get_monotonic_time() - m_options.started_us) / 1000.0);
  std::fflush(stdout);
  probe_policy();
}

void SelfTest::fail(const std::string& message) { finish(1, message); }

bool SelfTest::take_link(const std::string& uri) {
  if (!m_facility_check) return false;
  m_facility_check->take_link(uri);
  return true;
}

void SelfTest::probe_policy() {
  // With the view gone nothing is sent, and no later step of the chain runs.
  if (!m_view) return;
  webkit_web_view_call_async_javascript_function(
      m_view, kPolicyProbe, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* test = static_cast<SelfTest*>(data);
        ErrorSlot error;
        auto value = Ref<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
        if (!value) return test->fail(fmt::format("the policy probe failed: {}", error.message()));
        OwnedText text{jsc_value_to_string(value.get())};
        // A null string is parsed as empty text instead of being dereferenced.
        auto probe = parse_strict(text ? text.get() : "");
        if (!probe || !probe->is_object()) return test->fail("the policy probe gave no answer");
        if ((*probe)["inline"].get<bool>()) return test->fail("an inline script ran despite the policy");
        if ((*probe)["eval"].get<bool>()) return test->fail("eval ran despite the policy");
        // The size check starts only when both inline script and eval were refused.
        test->check_minimum_size();
      },
      this);
}

void SelfTest::check_minimum_size() {
  if (m_done || !m_window) return;
  // Asks for 300 x 200; a window that keeps its minimum size does not honour this.
  gtk_window_resize(m_window, kTooSmall.width, kTooSmall.height);
  after(kResizeSettleMs, &SelfTest::verify_minimum_size);
}

void SelfTest::verify_minimum_size() {
  int width = 0, height = 0;
  gtk_window_get_size(m_window, &width, &height);
  // Either dimension under the minimum fails, even when the other held.
  if (width < kMinimumWindowSize.width || height < kMinimumWindowSize.height) {
    return fail(fmt::format("the window shrank to {} x {}, below {} x {}", width, height, kMinimumWindowSize.width,
                            kMinimumWindowSize.height));
  }
  // Returns the window to its initial size, then waits kRestoreSettleMs before the facility check.
  gtk_window_resize(m_window, kInitialWindowSize.width, kInitialWindowSize.height);
  after(kRestoreSettleMs, &SelfTest::check_facilities);
}

void SelfTest::check_facilities() {
  // Without a facility check the summary stays empty and the chain goes straight on.
  if (!m_facility_check) return settle_then_screenshot();
  m_facility_check->run([this](Result<std::string> outcome) {
    if (!outcome) return fail(fmt::format("facilities: {}", outcome.error()));
    // Prefixed with "; " so that it extends the sentence of the final verdict.
    m_facilities_summary = fmt::format("; {}", *outcome);
    settle_then_screenshot();
  });
}

void SelfTest::settle_then_screenshot() {
  // Without a screenshot path the test passes here, with no pause for painting.
  if (!m_options.screenshot_path) {
    return finish(0, "page ready; the policy refused inline script and eval; the minimum size held" +
                         m_facilities_summary);
  }
  after(kPaintSettleMs, &SelfTest::take_screenshot);
}

void SelfTest::take_screenshot() {
  webkit_web_view_get_snapshot(
      m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* test = static_cast<SelfTest*>(data);
        ErrorSlot error;
        auto surface = Ref<cairo_surface_t>::adopt(
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
        if (!surface) return test->fail(fmt::format("screenshot failed: {}", error.message()));
        // The snapshot's surface reference is dropped by Ref whether or not the write succeeds.
        if (cairo_surface_write_to_png(surface.get(), test->m_options.screenshot_path->c_str()) != CAIRO_STATUS_SUCCESS) {
          return test->fail("cannot write the screenshot");
        }
        test->finish(0, "page ready; the policy refused inline script and eval; screenshot written" +
                            test->m_facilities_summary);
      },
      this);
}

void SelfTest::finish(int status, const std::string& message) {
  // First verdict wins: a later fail or finish, such as a deadline after a failure, returns here.
  if (m_done) return;
  m_done = true;
  m_exit_status = status;
  std::fprintf(status == 0 ? stdout : stderr, "self-test %s: %s\n", status == 0 ? "passed" : "failed", message.c_str());
  // Flushes every output stream, so the verdict is written before the window closes.
  std::fflush(nullptr);
  // Stay open, idle, for memory measurements of a window that passed.
  if (status == 0 && m_options.hold_ms > 0) return after(static_cast<guint>(m_options.hold_ms), &SelfTest::close_window);
  close_window();
}

void SelfTest::close_window() {
  // Destroying the window fires the destroy handler, which clears m_window and m_view.
  if (m_window) gtk_widget_destroy(GTK_WIDGET(m_window));
}

}  // namespace halvern::gtk
