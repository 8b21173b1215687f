/*
 * Hosts the embedded page in a GTK window and connects it to the command table. run_window creates
 * a GtkApplication and a Launch record, and on activation a Shell builds a WebKit view. The view's
 * injected bridge script posts JSON messages, which handle_message routes to commands, page
 * dialogs or the self-test's ready signal, answering each through the shared Outbox. Navigations
 * pass through decide_navigation and the embedded Permissions. Destroying the window, by the user
 * or through close() on SIGTERM, SIGINT or SIGHUP, closes the outbox and runs the blocking
 * back-end shutdown before the main loop ends.
 */
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/gtk/assets.h"
#include "app/gtk/dialogs.h"
#include "app/gtk/glib_ref.h"
#include "app/gtk/outbox.h"
#include "app/gtk/self_test.h"
#include "app/gtk/shell.h"
#include "app/link_policy.h"
#include "app/permissions.h"
#include "app/shutdown.h"

namespace halvern::gtk {

namespace {

// Its address is the user data of every signal it connects. Launch holds it until run_window
// returns, after the window is gone.
class Shell {
 public:
  Shell(const CommandTable& table, AppState& state, Permissions permissions, const ShellOptions& options)
      : m_table(table), m_state(state), m_permissions(std::move(permissions)), m_options(options) {}

  // Fails only if the bridge handler cannot be registered or the bridge script is missing, both
  // before any window exists; later steps report nothing.
  Status build(GtkApplication* application);
  int exit_status() const { return m_self_test ? m_self_test->exit_status() : 0; }
  GtkWindow* window() const { return GTK_WINDOW(m_window); }
  // Closes the window the way the user would, so the shutdown path runs.
  void close() {
    // Does nothing once on_destroy has cleared m_window, so repeated termination signals have no
    // further effect.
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

  const CommandTable& m_table;
  AppState& m_state;
  Permissions m_permissions;
  ShellOptions m_options;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  // Shared so that reply callbacks running after handle_message returns hold their own reference
  // to it.
  std::shared_ptr<Outbox> m_outbox;
  std::unique_ptr<SelfTest> m_self_test;  // only under --self-test
};

Status Shell::build(GtkApplication* application) {
  // An ephemeral context keeps no website data on disk. It and the asset scheme must exist before
  // the view is constructed from them.
  auto context = Ref<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
  register_asset_scheme(context.get());
  auto content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Messages reach on_bridge_message only when posted to this handler name, which must match the
  // signal detail connected next.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "bridge", nullptr)) {
    return fail("cannot register the command bridge");
  }
  g_signal_connect(content.get(), "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message), this);
  auto bridge_source = embedded_page_file("shell/webkit-bridge.js");
  if (!bridge_source) return fail("the embedded page has no bridge script");
  // Injected into the top frame only, at document start, so the bridge exists before any page
  // script runs.
  auto script = Ref<WebKitUserScript>::adopt(
      webkit_user_script_new(bridge_source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());

  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                        content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, m_options.self_test);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);

  m_window = gtk_application_window_new(application);
  gtk_widget_set_name(m_window, "main");
  // A missing icon resource is not an error; the window keeps its default icon.
  if (auto icon = Ref<GdkPixbuf>::adopt(
          gdk_pixbuf_new_from_resource("/com/halvern/app/icons/com.halvern.app.png", nullptr))) {
    gtk_window_set_icon(GTK_WINDOW(m_window), icon.get());
  }
  gtk_window_set_title(GTK_WINDOW(m_window), "Halvern");
  gtk_window_set_default_size(GTK_WINDOW(m_window), kInitialWindowSize.width, kInitialWindowSize.height);
  gtk_widget_set_size_request(m_window, kMinimumWindowSize.width, kMinimumWindowSize.height);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

  // The outbox needs the view, so it is made after the view and before the page starts loading.
  m_outbox = Outbox::create(m_view);
  if (m_options.self_test) m_self_test = std::make_unique<SelfTest>(GTK_WINDOW(m_window), m_view, m_options);
  webkit_web_view_load_uri(m_view, kPageUri);
  gtk_widget_show_all(m_window);
  return {};
}

// Every message gets an answer; returning TRUE tells WebKit that a reply will be sent, either now
// or from a callback later.
gboolean Shell::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  JSCContext* context = jsc_value_get_context(value);
  // A value with no JSON form gives null text, which is parsed as JSON null and then rejected as
  // not an object.
  OwnedText text{jsc_value_to_json(value, 0)};
  auto message = parse_strict(text ? text.get() : "null");
  if (!message || !message->is_object()) {
    shell->reply_now(context, reply, fail("malformed bridge message"));
    return TRUE;
  }
  shell->handle_message(*message, context, reply);
  return TRUE;
}

// For answers known at once: the reply is queued and flushed in the same call, on the GTK thread.
void Shell::reply_now(JSCContext* context, WebKitScriptMessageReply* reply, Result<ordered_json> result) {
  m_outbox->push_reply(Ref<WebKitScriptMessageReply>::share(reply), Ref<JSCContext>::share(context), std::move(result));
  m_outbox->flush();
}

// For invoke, an unknown name is reported before permissions are consulted, so a denial only ever
// names a command that exists.
void Shell::handle_message(const json& message, JSCContext* context, WebKitScriptMessageReply* reply) {
  std::string kind = message.value("kind", "");
  if (kind == "invoke") {
    // A missing or non-string name becomes the empty string, and missing args become {}; args of
    // any other JSON type pass through unchanged.
    std::string name = message.contains("name") && message["name"].is_string() ? message["name"].get<std::string>() : "";
    json args = message.contains("args") ? message["args"] : json::object();
    if (!m_table.find(name)) return reply_now(context, reply, fail(unknown_command_message(name)));
    if (!m_permissions.allows_command(name)) {
      return reply_now(context, reply, fail(permission_denied_message(fmt::format("command {}", name))));
    }
    // The callback holds the reply until it hands it to the outbox, which answers on the GTK thread.
    std::shared_ptr<Outbox> outbox = m_outbox;
    // Commands use the outbox as their event sink. Their reply is pushed without a flush, unlike
    // the dialog answer below.
    dispatch_command(m_table, CommandContext{m_state, *m_outbox}, name, std::move(args),
                     [outbox, reply = Ref<WebKitScriptMessageReply>::share(reply),
                      context = Ref<JSCContext>::share(context)](Result<ordered_json> result) mutable {
                       outbox->push_reply(std::move(reply), std::move(context), std::move(result));
                     });
    return;
  }
  if (kind == "dialog") {
    std::string type = message.value("type", "");
    // The facility is the dialog type prefixed with "dialog:", so type "save" needs "dialog:save"
    // to be listed.
    if (!m_permissions.allows_facility("dialog:" + type)) {
      return reply_now(context, reply, fail(permission_denied_message(fmt::format("dialog {}", type))));
    }
    std::shared_ptr<Outbox> outbox = m_outbox;
    show_page_dialog(GTK_WINDOW(m_window), message,
                     [outbox, reply = Ref<WebKitScriptMessageReply>::share(reply),
                      context = Ref<JSCContext>::share(context)](Result<ordered_json> answer) mutable {
                       outbox->push_reply(std::move(reply), std::move(context), std::move(answer));
                       outbox->flush();
                     });
    return;
  }
  if (kind == "ready") {
    if (!m_permissions.allows_facility("app:ready")) return reply_now(context, reply, fail(permission_denied_message("app:ready")));
    bool ok = message.value("ok", false);
    std::string error = message.contains("error") && message["error"].is_string() ? message["error"].get<std::string>() : "";
    reply_now(context, reply, nullptr);
    if (m_self_test) m_self_test->page_ready(ok, error);
    return;
  }
  reply_now(context, reply, fail(fmt::format("unknown bridge message kind: {}", kind)));
}

// Only navigation and new-window decisions are judged. Returning FALSE for the others, such as
// responses, leaves them to WebKit's default handling.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* shell = static_cast<Shell*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // request.uri views this string, which is valid only during this callback. A null URI becomes
  // empty, and the policy ignores it.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  NavigationRequest request;
  request.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::new_window : NavigationKind::navigation;
  request.uri = uri ? uri : "";
  request.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.mouse_button = webkit_navigation_action_get_mouse_button(action);
  // Alt reports as GDK_MOD1_MASK. Meta, Alt or Super stops a click from opening outside, while
  // Ctrl or Shift asks for it.
  request.ctrl_or_shift = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  request.meta_or_alt = modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
  switch (decide_navigation(request)) {
    case NavigationDecision::allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationDecision::open_external: {
      if (!shell->m_permissions.allows_facility("link:open")) {
        g_warning("%s", permission_denied_message("link:open").c_str());
        break;
      }
      // Under self-test, take_link can claim the URI so that it is recorded rather than opened; a
      // claimed link is then ignored like the others.
      if (shell->m_self_test && shell->m_self_test->take_link(std::string(request.uri))) break;
      ErrorSlot error;
      if (!gtk_show_uri_on_window(GTK_WINDOW(shell->m_window), uri, GDK_CURRENT_TIME, error.out())) {
        g_warning("cannot open a link: %s", error.message());
      }
      break;
    }
    case NavigationDecision::ignore:
      break;
  }
  // Every path but allow ends here, including links opened outside, so the view itself never
  // leaves the page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The outbox is closed before the blocking shutdown, while tasks may still be finishing and
// pushing replies.
void Shell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->m_outbox->close();
  // Blocks the GTK thread until running tasks have ended and the local server, if any, is gone.
  shutdown_app_state(shell->m_state);
  // Cleared last, so close() and on_activate no longer touch the destroyed widget.
  shell->m_window = nullptr;
  // With its only window gone, the application ends.
}

// Only the self-test reacts, failing with the reason's numeric value.
void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->m_self_test) shell->m_self_test->fail(fmt::format("the web process ended (reason {})", static_cast<int>(reason)));
}

// Returning FALSE lets later handlers and WebKit's default error handling run.
gboolean Shell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->m_self_test) {
    shell->m_self_test->fail(fmt::format("loading {} failed: {}", uri ? uri : "?", error ? error->message : "?"));
  }
  return FALSE;
}

// Lives on run_window's stack as user data for the activate handler and the three signal sources,
// which are removed before it goes out of scope.
struct Launch {
  const CommandTable& table;
  AppState& state;
  const ShellOptions& options;
  Permissions permissions;
  std::unique_ptr<Shell> shell;
  int exit_status = 0;
};

// A build failure sets exit_status to 1 and quits the loop, and run_window then returns 1 whatever
// the loop returned.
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

// G_SOURCE_CONTINUE keeps the source alive; run_window removes it after the loop ends.
gboolean on_terminate_signal(gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (launch->shell) launch->shell->close();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Permissions are parsed before any GTK object exists, so a broken embedded file ends with status
// 1 and no window.
int run_window(const CommandTable& table, AppState& state, const ShellOptions& options) {
  auto permissions = Permissions::embedded();
  if (!permissions) {
    std::fprintf(stderr, "error while running Halvern: %s\n", permissions.error().c_str());
    return 1;
  }
  // One instance per session: a second launch activates the first and exits. The self-test runs
  // beside a running app (and beside other self-tests), so it does not claim the name.
  GApplicationFlags flags = options.self_test ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  auto application = Ref<GtkApplication>::adopt(gtk_application_new("com.halvern.app", flags));
  Launch launch{table, state, options, std::move(*permissions), nullptr, 0};
  g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), &launch);
  // Termination by the session or Ctrl+C closes the window first, so the local server is stopped.
  guint signal_sources[] = {g_unix_signal_add(SIGTERM, on_terminate_signal, &launch),
                            g_unix_signal_add(SIGINT, on_terminate_signal, &launch),
                            g_unix_signal_add(SIGHUP, on_terminate_signal, &launch)};
  int status = g_application_run(G_APPLICATION(application.get()), 0, nullptr);
  for (guint source : signal_sources) g_source_remove(source);
  // The application is released first; Launch and its Shell outlive it.
  application.reset();
  // Precedence: a build failure, then a non-zero loop status, then the self-test verdict. A second
  // launch that only activated the first instance has no Shell and returns 0.
  if (launch.exit_status != 0) return launch.exit_status;
  if (status != 0) return status;
  return launch.shell ? launch.shell->exit_status() : 0;
}

}  // namespace halvern::gtk
