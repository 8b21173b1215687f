#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/gtk/assets.h"
#include "app/gtk/dialogs.h"
#include "app/gtk/outbox.h"
#include "app/gtk/shell.h"
#include "app/link_policy.h"
#include "app/permissions.h"
#include "app/shutdown.h"

namespace halvern::gtk {

namespace {

constexpr int kSelfTestSeconds = 30;

// Checks, from inside the loaded page, that its security policy refuses inline script and eval.
constexpr const char* kPolicyProbe = R"JS(
const probe = document.createElement("script");
probe.textContent = "window.__halvernInlineRan = true;";
document.head.appendChild(probe);
let evalRan = false;
try { evalRan = eval("true"); } catch (error) { evalRan = false; }
return JSON.stringify({ inline: window.__halvernInlineRan === true, eval: evalRan === true });
)JS";

class Shell {
 public:
  Shell(const CommandTable& table, AppState& state, Permissions permissions, const ShellOptions& options)
      : m_table(table), m_state(state), m_permissions(std::move(permissions)), m_options(options) {}

  Status build(GtkApplication* application);
  int exit_status() const { return m_exit_status; }
  GtkWindow* window() const { return GTK_WINDOW(m_window); }
  // Closes the window the way the user would, so the shutdown path runs.
  void close() {
    if (m_window) gtk_widget_destroy(m_window);
  }

 private:
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);

  void handle_message(const json& message, JSCContext* context, WebKitScriptMessageReply* reply);
  void reply_now(JSCContext* context, WebKitScriptMessageReply* reply, Result<ordered_json> result);
  void on_page_ready(bool ok, const std::string& error);
  void finish_self_test(int status, const std::string& message);
  void take_screenshot_then_quit();
  void check_minimum_size();

  const CommandTable& m_table;
  AppState& m_state;
  Permissions m_permissions;
  ShellOptions m_options;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  std::shared_ptr<Outbox> m_outbox;
  int m_exit_status = 0;
  bool m_self_test_done = false;
};

Status Shell::build(GtkApplication* application) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  register_asset_scheme(context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr)) {
    return fail("cannot register the command bridge");
  }
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message), this);
  auto bridge_source = embedded_page_file("shell/webkit-bridge.js");
  if (!bridge_source) return fail("the embedded page has no bridge script");
  WebKitUserScript* script =
      webkit_user_script_new(bridge_source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, m_options.self_test);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);

  m_window = gtk_application_window_new(application);
  gtk_widget_set_name(m_window, "main");
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/com/halvern/app/icons/com.halvern.app.png", nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(m_window), icon);
    g_object_unref(icon);
  }
  gtk_window_set_title(GTK_WINDOW(m_window), "Halvern");
  gtk_window_set_default_size(GTK_WINDOW(m_window), 1180, 780);
  gtk_widget_set_size_request(m_window, 720, 520);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

  m_outbox = Outbox::create(m_view);
  webkit_web_view_load_uri(m_view, kPageUri);
  gtk_widget_show_all(m_window);

  if (m_options.self_test) {
    g_timeout_add_seconds(kSelfTestSeconds, [](gpointer self) -> gboolean {
      static_cast<Shell*>(self)->finish_self_test(1, fmt::format("the page did not report ready within {} s", kSelfTestSeconds));
      return G_SOURCE_REMOVE;
    }, this);
  }
  return {};
}

gboolean Shell::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  JSCContext* context = jsc_value_get_context(value);
  char* text = jsc_value_to_json(value, 0);
  auto message = parse_strict(text ? text : "null");
  g_free(text);
  if (!message || !message->is_object()) {
    shell->reply_now(context, reply, fail("malformed bridge message"));
    return TRUE;
  }
  shell->handle_message(*message, context, reply);
  return TRUE;
}

void Shell::reply_now(JSCContext* context, WebKitScriptMessageReply* reply, Result<ordered_json> result) {
  m_outbox->push_reply(reply, context, std::move(result));
  m_outbox->flush();
}

void Shell::handle_message(const json& message, JSCContext* context, WebKitScriptMessageReply* reply) {
  std::string kind = message.value("kind", "");
  if (kind == "invoke") {
    std::string name = message.contains("name") && message["name"].is_string() ? message["name"].get<std::string>() : "";
    json args = message.contains("args") ? message["args"] : json::object();
    if (!m_table.find(name)) return reply_now(context, reply, fail(unknown_command_message(name)));
    if (!m_permissions.allows_command(name)) {
      return reply_now(context, reply, fail(permission_denied_message(fmt::format("command {}", name))));
    }
    // The outbox keeps the reply alive until it is answered on the GTK thread.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    std::shared_ptr<Outbox> outbox = m_outbox;
    dispatch_command(m_table, CommandContext{m_state, *m_outbox}, name, std::move(args),
                     [outbox, reply, context](Result<ordered_json> result) {
                       outbox->push_reply(reply, context, std::move(result));
                       webkit_script_message_reply_unref(reply);
                       g_object_unref(context);
                     });
    return;
  }
  if (kind == "dialog") {
    std::string type = message.value("type", "");
    if (!m_permissions.allows_facility("dialog:" + type)) {
      return reply_now(context, reply, fail(permission_denied_message(fmt::format("dialog {}", type))));
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    std::shared_ptr<Outbox> outbox = m_outbox;
    show_page_dialog(GTK_WINDOW(m_window), message, [outbox, reply, context](Result<ordered_json> answer) {
      outbox->push_reply(reply, context, std::move(answer));
      outbox->flush();
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    return;
  }
  if (kind == "ready") {
    if (!m_permissions.allows_facility("app:ready")) return reply_now(context, reply, fail(permission_denied_message("app:ready")));
    bool ok = message.value("ok", false);
    std::string error = message.contains("error") && message["error"].is_string() ? message["error"].get<std::string>() : "";
    reply_now(context, reply, nullptr);
    on_page_ready(ok, error);
    return;
  }
  reply_now(context, reply, fail(fmt::format("unknown bridge message kind: {}", kind)));
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* shell = static_cast<Shell*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  NavigationRequest request;
  request.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::new_window : NavigationKind::navigation;
  request.uri = uri ? uri : "";
  request.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.mouse_button = webkit_navigation_action_get_mouse_button(action);
  request.ctrl_or_shift = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  request.meta_or_alt = modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
  switch (decide_navigation(request)) {
    case NavigationDecision::allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationDecision::open_external: {
      GError* error = nullptr;
      if (!gtk_show_uri_on_window(GTK_WINDOW(shell->m_window), uri, GDK_CURRENT_TIME, &error)) {
        g_warning("cannot open a link: %s", error->message);
        g_error_free(error);
      }
      break;
    }
    case NavigationDecision::ignore:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->m_outbox->close();
  // Blocks the GTK thread until running tasks have ended and the local server, if any, is gone.
  shutdown_app_state(shell->m_state);
  shell->m_window = nullptr;
  // With its only window gone, the application ends.
}

void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->m_options.self_test) {
    shell->finish_self_test(1, fmt::format("the web process ended (reason {})", static_cast<int>(reason)));
  }
}

gboolean Shell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->m_options.self_test) {
    shell->finish_self_test(1, fmt::format("loading {} failed: {}", uri ? uri : "?", error ? error->message : "?"));
  }
  return FALSE;
}

void Shell::on_page_ready(bool ok, const std::string& error) {
  if (!m_options.self_test || m_self_test_done) return;
  if (!ok) return finish_self_test(1, fmt::format("the page's start-up failed: {}", error));
  std::printf("ready_ms=%.1f\n", static_cast<double>(g_get_monotonic_time() - m_options.started_us) / 1000.0);
  std::fflush(stdout);
  webkit_web_view_call_async_javascript_function(
      m_view, kPolicyProbe, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer self) {
        auto* shell = static_cast<Shell*>(self);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          shell->finish_self_test(1, fmt::format("the policy probe failed: {}", error ? error->message : "?"));
          if (error) g_error_free(error);
          return;
        }
        char* text = jsc_value_to_string(value);
        auto probe = parse_strict(text ? text : "");
        g_free(text);
        g_object_unref(value);
        if (!probe || !probe->is_object()) return shell->finish_self_test(1, "the policy probe gave no answer");
        if ((*probe)["inline"].get<bool>()) return shell->finish_self_test(1, "an inline script ran despite the policy");
        if ((*probe)["eval"].get<bool>()) return shell->finish_self_test(1, "eval ran despite the policy");
        shell->check_minimum_size();
      },
      this);
}

// Asks for a window far below the minimum and checks that it was refused, then restores the size.
void Shell::check_minimum_size() {
  gtk_window_resize(GTK_WINDOW(m_window), 300, 200);
  g_timeout_add(300, [](gpointer self) -> gboolean {
    auto* shell = static_cast<Shell*>(self);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(shell->m_window), &width, &height);
    if (width < 720 || height < 520) {
      shell->finish_self_test(1, fmt::format("the window shrank to {} x {}, below 720 x 520", width, height));
      return G_SOURCE_REMOVE;
    }
    gtk_window_resize(GTK_WINDOW(shell->m_window), 1180, 780);
    g_timeout_add(200, [](gpointer self) -> gboolean {
      static_cast<Shell*>(self)->take_screenshot_then_quit();
      return G_SOURCE_REMOVE;
    }, shell);
    return G_SOURCE_REMOVE;
  }, this);
}

void Shell::take_screenshot_then_quit() {
  if (!m_options.screenshot_path) return finish_self_test(0, "page ready; the policy refused inline script and eval; the minimum size held");
  // Give the page a moment to paint what its start-up loaded.
  g_timeout_add(400, [](gpointer self) -> gboolean {
    auto* shell = static_cast<Shell*>(self);
    webkit_web_view_get_snapshot(
        shell->m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer self) {
          auto* shell = static_cast<Shell*>(self);
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (!surface) {
            shell->finish_self_test(1, fmt::format("screenshot failed: {}", error ? error->message : "?"));
            if (error) g_error_free(error);
            return;
          }
          cairo_status_t status = cairo_surface_write_to_png(surface, shell->m_options.screenshot_path->c_str());
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS) return shell->finish_self_test(1, "cannot write the screenshot");
          shell->finish_self_test(0, "page ready; the policy refused inline script and eval; screenshot written");
        },
        shell);
    return G_SOURCE_REMOVE;
  }, this);
}

void Shell::finish_self_test(int status, const std::string& message) {
  if (m_self_test_done) return;
  m_self_test_done = true;
  m_exit_status = status;
  std::fprintf(status == 0 ? stdout : stderr, "self-test %s: %s\n", status == 0 ? "passed" : "failed", message.c_str());
  std::fflush(nullptr);
  if (status == 0 && m_options.hold_ms > 0) {
    g_timeout_add(m_options.hold_ms, [](gpointer window) -> gboolean {
      gtk_widget_destroy(GTK_WIDGET(window));
      return G_SOURCE_REMOVE;
    }, m_window);
    return;
  }
  gtk_widget_destroy(m_window);
}

struct Launch {
  const CommandTable& table;
  AppState& state;
  const ShellOptions& options;
  Permissions permissions;
  std::unique_ptr<Shell> shell;
  int exit_status = 0;
};

void on_activate(GtkApplication* application, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (launch->shell) {
    // A second launch lands here in the running instance: bring its window to the front.
    if (launch->shell->window()) gtk_window_present(launch->shell->window());
    return;
  }
  launch->shell = std::make_unique<Shell>(launch->table, launch->state, launch->permissions, launch->options);
  if (auto built = launch->shell->build(application); !built) {
    std::fprintf(stderr, "error while running Halvern: %s\n", built.error().c_str());
    launch->exit_status = 1;
    g_application_quit(G_APPLICATION(application));
  }
}

gboolean on_terminate_signal(gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (launch->shell) launch->shell->close();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_window(const CommandTable& table, AppState& state, const ShellOptions& options) {
  auto permissions = Permissions::embedded();
  if (!permissions) {
    std::fprintf(stderr, "error while running Halvern: %s\n", permissions.error().c_str());
    return 1;
  }
  // One instance per session: a second launch activates the first and exits. The self-test runs
  // beside a running app (and beside other self-tests), so it does not claim the name.
  GApplicationFlags flags = options.self_test ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  GtkApplication* application = gtk_application_new("com.halvern.app", flags);
  Launch launch{table, state, options, std::move(*permissions), nullptr, 0};
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &launch);
  // Termination by the session or Ctrl+C closes the window first, so the local server is stopped.
  guint signal_sources[] = {g_unix_signal_add(SIGTERM, on_terminate_signal, &launch),
                            g_unix_signal_add(SIGINT, on_terminate_signal, &launch),
                            g_unix_signal_add(SIGHUP, on_terminate_signal, &launch)};
  int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  for (guint source : signal_sources) g_source_remove(source);
  g_object_unref(application);
  if (launch.exit_status != 0) return launch.exit_status;
  if (status != 0) return status;
  return launch.shell ? launch.shell->exit_status() : 0;
}

}  // namespace halvern::gtk
