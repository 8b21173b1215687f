/*
 * Runs a self-test of the live window. It first has the page open each kind of native dialog
 * through scripts and answers them. It then clicks a test link with chosen buttons and modifiers,
 * checking which addresses are handed outside and that the view stays on its page. run builds the
 * cases and starts a timer; each tick inspects the current case, and the case advances through
 * next_case only once its checks pass. Calls into the page go through ask_page, whose reply lands
 * in m_answer. The first failure, or the end of the link cases, calls finish once.
 */
#include "app/gtk/facility_check.h"

#include <memory>
#include <utility>

#include <glib/gstdio.h>
#include <fmt/format.h>

#include "app/gtk/assets.h"
#include "app/gtk/glib_ref.h"

namespace halvern::gtk {

namespace {

// Generous: under the sanitizers the first file chooser takes a second or two to build.
constexpr int64_t kStepLimitUs = 15 * G_USEC_PER_SEC;
// Each tick polls the current case. kStepLimitUs is measured from start_case, so it bounds a whole
// case, not each of its steps.
constexpr guint kTickMs = 40;
// Each link sits lower than the one before, so that no two clicks land on one spot in quick
// succession and count as a double click.
constexpr int kLinkSpacing = 44;

using FacilityDialog = FacilityCheck::DialogClass;
using Button = FacilityCheck::Button;

// This must match the text in kDeleteScript character for character, because dialog_difference
// compares the dialog's text with it exactly.
constexpr const char* kDeleteQuestion = "Delete “Notes”? This cannot be undone.";
// The page's own confirmation before a conversation is deleted, through its own `askUser`.
constexpr const char* kDeleteScript = R"JS(
const { askUser } = await import("./assets/bridge.js");
return askUser(window.halvern, "Delete “Notes”? This cannot be undone.",
               { title: "Delete conversation", kind: "warning", okLabel: "Delete", cancelLabel: "Cancel" });
)JS";
constexpr const char* kFolderScript = R"JS(
return window.halvern.dialog.openFolder({ title: "Choose the project folder" });
)JS";

// Each case gives the script that opens the dialog and the dialog expected: its class, title,
// message kind, text and buttons in order. It also gives the response to send and the value the
// page's call should settle with. The window.alert case carries one more flag because its script
// returns before the dialog is answered. The folder case expects exactly the temporary folder made
// in run.
std::vector<FacilityCheck::DialogCase> dialog_cases(const std::string& folder) {
  // Message buttons are listed cancel first, then OK, the order in which show_page_dialog adds
  // them. The folder labels keep their underscores because the button's label is read as set.
  const std::vector<Button> delete_buttons{{"Cancel", GTK_RESPONSE_CANCEL}, {"Delete", GTK_RESPONSE_OK}};
  const std::vector<Button> folder_buttons{{"_Cancel", GTK_RESPONSE_CANCEL}, {"_Select", GTK_RESPONSE_ACCEPT}};
  return {
      {"the page's delete confirmation, answered Delete", kDeleteScript, FacilityDialog::message,
       "Delete conversation", GTK_MESSAGE_WARNING, kDeleteQuestion, delete_buttons, GTK_RESPONSE_OK, true},
      {"the page's delete confirmation, closed", kDeleteScript, FacilityDialog::message, "Delete conversation",
       GTK_MESSAGE_WARNING, kDeleteQuestion, delete_buttons, GTK_RESPONSE_DELETE_EVENT, false},
      {"ask with its own labels", R"(return window.halvern.dialog.ask("Keep the draft?");)",
       FacilityDialog::message, "Halvern", GTK_MESSAGE_INFO, "Keep the draft?",
       {{"No", GTK_RESPONSE_CANCEL}, {"Yes", GTK_RESPONSE_OK}}, GTK_RESPONSE_OK, true},
      {"confirm with the page's kind and label, cancelled",
       R"(return window.halvern.dialog.confirm("Replace the file?", { kind: "error", okLabel: "Replace" });)",
       FacilityDialog::message, "Halvern", GTK_MESSAGE_ERROR, "Replace the file?",
       {{"Cancel", GTK_RESPONSE_CANCEL}, {"Replace", GTK_RESPONSE_OK}}, GTK_RESPONSE_CANCEL, false},
      {"window.confirm", R"(return window.confirm("Leave the page?");)", FacilityDialog::message, "Halvern",
       GTK_MESSAGE_INFO, "Leave the page?", {{"Cancel", GTK_RESPONSE_CANCEL}, {"OK", GTK_RESPONSE_OK}},
       GTK_RESPONSE_OK, true},
      // Options that share a name with the message's own members change nothing but the dialog.
      {"message whose options carry a type and a kind",
       R"(return window.halvern.dialog.message("Saved.", { title: "Export", kind: "warning", type: "open_folder", okLabel: "Close" });)",
       FacilityDialog::message, "Export", GTK_MESSAGE_WARNING, "Saved.", {{"Close", GTK_RESPONSE_OK}},
       GTK_RESPONSE_OK, nullptr},
      {"window.alert", R"(window.alert("Nothing to export."); return "shown";)", FacilityDialog::message,
       "Halvern", GTK_MESSAGE_INFO, "Nothing to export.", {{"OK", GTK_RESPONSE_OK}}, GTK_RESPONSE_OK, "shown",
       true},
      {"folder picker, a folder chosen", kFolderScript, FacilityDialog::folder, "Choose the project folder",
       GTK_MESSAGE_INFO, "", folder_buttons, GTK_RESPONSE_ACCEPT, folder},
      {"folder picker, cancelled", kFolderScript, FacilityDialog::folder, "Choose the project folder",
       GTK_MESSAGE_INFO, "", folder_buttons, GTK_RESPONSE_CANCEL, nullptr},
  };
}

// The list of links handed out is compared whole at every case that opens, and the last case
// opens, so a link that went out when it should not have is caught wherever it stands.
std::vector<FacilityCheck::LinkCase> link_cases() {
  // Each link case gives a name and an href, whether the link has target _blank, the mouse button
  // (1 is the main one, 2 the middle one), the modifiers, and whether the address should be handed
  // outside. A non-empty script replaces the click. Only the main-button new-window click, the
  // Ctrl click and the mailto: link are expected to open.
  const auto ctrl = GDK_CONTROL_MASK;
  const auto alt = GDK_MOD1_MASK;
  return {
      {"a new-window link, main button", "https://example.com/new-window", true, 1, {}, true, ""},
      {"a same-window link, plain click", "https://example.com/same-window", false, 1, {}, false, ""},
      {"a new-window link, middle button", "https://example.com/middle-button", true, 2, {}, false, ""},
      {"a same-window link with Ctrl", "https://example.com/ctrl", false, 1, ctrl, true, ""},
      {"a new-window link with Alt", "https://example.com/alt", true, 1, alt, false, ""},
      {"a new-window ftp: link", "ftp://example.com/file", true, 1, {}, false, ""},
      {"a script that navigates", "", false, 1, {}, false, R"(location.href = "https://example.com/script";)"},
      {"a script that opens a window", "", false, 1, {}, false, R"(window.open("https://example.com/popup");)"},
      {"a new-window mailto: link", "mailto:someone@example.com", true, 1, {}, true, ""},
  };
}

// Puts the one test link of the page where the next click will land and returns its centre, in
// the view's coordinates.
constexpr const char* kPlaceLinkScript = R"JS(
let link = document.getElementById("halvern-facility-link");
if (!link) {
  link = document.createElement("a");
  link.id = "halvern-facility-link";
  link.textContent = "a link of the facility check";
  Object.assign(link.style, { position: "fixed", left: "40px", zIndex: "2147483647", padding: "10px",
                              background: "#ffffff", color: "#0000ee", font: "16px sans-serif" });
  document.body.append(link);
}
if (!window.__halvernFacilityReleases) {
  window.__halvernFacilityReleases = [];
  link.addEventListener("mouseup", (event) => {
    window.__halvernFacilityReleases.push({ href: link.getAttribute("href"), button: event.button });
  });
}
link.href = href;
if (target) link.target = target; else link.removeAttribute("target");
link.style.top = `${top}px`;
const box = link.getBoundingClientRect();
return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
)JS";
// Every release of a mouse button over the test link: which link it was and the button (0 is the
// main one). The page handles a release and the link's default action in one go, so once the
// release is listed, the policy has been asked about that click.
constexpr const char* kReleasesScript = R"JS(return window.__halvernFacilityReleases ?? [];)JS";
constexpr const char* kRemoveLinkScript = R"JS(document.getElementById("halvern-facility-link")?.remove();)JS";

// Runs `body` as an async function in the page and reports {"value"} (undefined as null) or
// {"error"} with the message of what it threw.
std::string settled_script(const std::string& body) {
  return fmt::format(R"JS(
const settle = async () => {{ {} }};
try {{
  return JSON.stringify({{ value: (await settle()) ?? null }});
}} catch (error) {{
  return JSON.stringify({{ error: String(error?.message ?? error) }});
}}
)JS",
                     body);
}

// The one visible dialog the shell has opened over `parent`, or null.
GtkDialog* find_dialog(GtkWindow* parent, int* count) {
  // count covers every visible dialog transient for parent, so the caller can fail when more than
  // one is open. found is the last such dialog in the toplevel list.
  GtkDialog* found = nullptr;
  *count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_get_transient_for(window) == parent) {
      found = GTK_DIALOG(window);
      ++*count;
    }
  }
  g_list_free(toplevels);
  return found;
}

// The dialog's response buttons with their labels, in the order the dialog holds them.
std::vector<Button> response_buttons(GtkDialog* dialog) {
  std::vector<Button> buttons;
  // visit is a std::function so that the plain C callback of gtk_container_forall can reach it
  // through the data pointer. forall also walks internal children, which is where a dialog keeps
  // its buttons.
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
    if (GTK_IS_BUTTON(widget)) {
      int response = gtk_dialog_get_response_for_widget(dialog, widget);
      if (response != GTK_RESPONSE_NONE) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        buttons.push_back({label ? label : "", response});
        // A response button is not searched further, so the label inside it is never visited as a
        // widget of its own.
        return;
      }
    }
    if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(
          GTK_CONTAINER(widget),
          [](GtkWidget* child, gpointer data) { (*static_cast<std::function<void(GtkWidget*)>*>(data))(child); },
          &visit);
    }
  };
  visit(GTK_WIDGET(dialog));
  return buttons;
}

// For example, {{"OK", GTK_RESPONSE_OK}} becomes ["OK" (-5)]. Used only to build failure messages.
std::string describe(const std::vector<Button>& buttons) {
  std::string text;
  for (const auto& button : buttons) {
    if (!text.empty()) text += ", ";
    text += fmt::format("\"{}\" ({})", button.label, button.response);
  }
  return "[" + text + "]";
}

// Used only in failure messages. Any type not listed prints as "other".
const char* message_type_name(GtkMessageType type) {
  switch (type) {
    case GTK_MESSAGE_INFO: return "info";
    case GTK_MESSAGE_WARNING: return "warning";
    case GTK_MESSAGE_QUESTION: return "question";
    case GTK_MESSAGE_ERROR: return "error";
    default: return "other";
  }
}

// What differs between the dialog on screen and the one the case expects; empty when nothing.
std::string dialog_difference(GtkDialog* dialog, const FacilityCheck::DialogCase& test) {
  // Checks go in a fixed order: title, then dialog class, then kind and text or folder action,
  // then buttons. Only the first difference found is reported.
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  if (std::string(title ? title : "") != test.title) {
    return fmt::format("the dialog's title is \"{}\", not \"{}\"", title ? title : "", test.title);
  }
  if (test.dialog == FacilityDialog::folder) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog)) return "a folder picker was asked for, another dialog opened";
    if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      return "the file chooser does not select a folder";
    }
  } else {
    if (!GTK_IS_MESSAGE_DIALOG(dialog)) return "a message dialog was asked for, another dialog opened";
    GtkMessageType type = GTK_MESSAGE_OTHER;
    gchar* text = nullptr;
    // g_object_get hands back a newly allocated copy of the text, which owned_text frees.
    g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
    OwnedText owned_text{text};
    if (type != test.message_type) {
      return fmt::format("the dialog's kind is {}, not {}", message_type_name(type), message_type_name(test.message_type));
    }
    if (std::string(text ? text : "") != test.text) {
      return fmt::format("the dialog says \"{}\", not \"{}\"", text ? text : "", test.text);
    }
  }
  auto buttons = response_buttons(dialog);
  if (buttons != test.buttons) {
    return fmt::format("the dialog's buttons are {}, not {}", describe(buttons), describe(test.buttons));
  }
  return "";
}

// Builds a synthetic press and release at view coordinates (x, y) and passes both straight to
// GTK's event dispatch, not through the window system. The root coordinates add the window's
// screen origin, and both events share one timestamp in milliseconds.
void send_click(WebKitWebView* view, double x, double y, guint button, GdkModifierType modifiers) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  auto time = static_cast<guint32>(g_get_monotonic_time() / 1000);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    std::unique_ptr<GdkEvent, FreeWith<gdk_event_free>> event{gdk_event_new(type)};
    GdkEventButton& click = event->button;
    click.window = GDK_WINDOW(g_object_ref(window));  // the event owns it
    click.send_event = TRUE;
    click.time = time;
    click.x = x;
    click.y = y;
    click.x_root = origin_x + x;
    click.y_root = origin_y + y;
    // A release reports the button as still held, as X does.
    guint held = type == GDK_BUTTON_RELEASE ? (GDK_BUTTON1_MASK << (button - 1)) : 0;
    click.state = static_cast<guint>(modifiers) | held;
    click.button = button;
    gdk_event_set_device(event.get(), pointer);
    gtk_main_do_event(event.get());
  }
}

std::string describe(const std::vector<std::string>& uris) {
  std::string text;
  for (const auto& uri : uris) text += (text.empty() ? "" : ", ") + uri;
  return "[" + text + "]";
}

}  // namespace

// Neither the window nor the view is owned. forget_window must be called before either goes away.
FacilityCheck::FacilityCheck(GtkWindow* window, WebKitWebView* view) : m_window(window), m_view(view) {}

FacilityCheck::~FacilityCheck() {
  // Removing the source keeps the timer from calling on_tick on a destroyed object. g_rmdir
  // removes the folder only when it is empty.
  if (m_tick_source) g_source_remove(m_tick_source);
  if (!m_folder.empty()) g_rmdir(m_folder.c_str());
}

void FacilityCheck::run(std::function<void(Result<std::string>)> done) {
  m_done = std::move(done);
  ErrorSlot error;
  // GLib replaces XXXXXX to make a new, uniquely named folder in the temporary directory. It gives
  // the picker case a real path to select.
  OwnedText folder{g_dir_make_tmp("halvern-facility-XXXXXX", error.out())};
  if (!folder) return finish(fail(fmt::format("cannot make a folder for the folder picker: {}", error.message())));
  m_folder = folder.get();
  m_dialog_cases = dialog_cases(m_folder);
  m_link_cases = link_cases();
  // on_tick receives this as a raw pointer, so the object must stay alive until the source is
  // removed, here or by the tick itself.
  m_tick_source = g_timeout_add(kTickMs, on_tick, this);
  start_case();
}

// Each address handed outside is appended in order. The whole list is compared with
// m_expected_opened.
void FacilityCheck::take_link(std::string uri) { m_opened.push_back(std::move(uri)); }

// After this, the next tick sees no window and stops the timer. The callback is dropped without
// ever being called.
void FacilityCheck::forget_window() {
  m_window = nullptr;
  m_view = nullptr;
  m_stage = Stage::finished;
  m_done = nullptr;
}

// Resets the flags and the clock of the case. A dialog case or a scripted link case only runs its
// script. A link case with an href first places the link, and the click follows once the page
// answers.
void FacilityCheck::start_case() {
  m_dialog_seen = false;
  m_responded = false;
  m_link_step = LinkStep::placing;
  m_case_started_us = g_get_monotonic_time();
  if (m_stage == Stage::dialogs) return ask_page(m_dialog_cases[m_index].script, nullptr);
  const LinkCase& test = m_link_cases[m_index];
  if (!test.script.empty()) return ask_page(test.script, nullptr);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "href", g_variant_new_string(test.href.c_str()));
  // Call arguments can be numbers, strings and dictionaries only.
  g_variant_builder_add(&arguments, "{sv}", "target", g_variant_new_string(test.new_window ? "_blank" : ""));
  // For example, m_index 2 puts the link at 40 + 44 × 2 = 128 px from the top.
  g_variant_builder_add(&arguments, "{sv}", "top", g_variant_new_int32(40 + kLinkSpacing * static_cast<int>(m_index)));
  ask_page(kPlaceLinkScript, g_variant_builder_end(&arguments));
}

void FacilityCheck::next_case() {
  ++m_index;
  // Moving from dialogs to links resets the index. The next check can then end the run at once if
  // there are no link cases.
  if (m_stage == Stage::dialogs && m_index == m_dialog_cases.size()) {
    m_stage = Stage::links;
    m_index = 0;
  }
  if (m_stage == Stage::links && m_index == m_link_cases.size()) {
    // Checked again here so that an address handed out after the last opening case is still
    // caught.
    if (m_opened != m_expected_opened) {
      return finish(fail(fmt::format("links handed outside: {}, expected {}", describe(m_opened), describe(m_expected_opened))));
    }
    // The removal is not awaited; its result is ignored.
    webkit_web_view_evaluate_javascript(m_view, kRemoveLinkScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return finish(fmt::format("{} dialogs answered as asked; {} links, {} of them handed outside as the policy says",
                              m_dialog_cases.size(), m_link_cases.size(), m_expected_opened.size()));
  }
  start_case();
}

void FacilityCheck::ask_page(const std::string& body, GVariant* arguments) {
  // Each call raises the serial and clears m_answer. A late reply to an earlier call no longer
  // matches and is dropped, so it is never taken as this call's answer.
  ++m_serial;
  m_answer.reset();
  struct Call {
    FacilityCheck* check;
    unsigned serial;
  };
  webkit_web_view_call_async_javascript_function(
      m_view, settled_script(body).c_str(), -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // The Call record is freed on every path through this callback.
        std::unique_ptr<Call> call{static_cast<Call*>(data)};
        ErrorSlot error;
        auto value = Ref<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
        FacilityCheck* check = call->check;
        // Replies that arrive after finish are dropped as well, so a failure already reported is
        // not overwritten.
        if (call->serial != check->m_serial || check->m_stage == Stage::finished) return;
        if (!value) {
          check->m_answer = json{{"error", fmt::format("the call into the page failed: {}", error.message())}};
          return;
        }
        OwnedText text{jsc_value_to_string(value.get())};
        auto parsed = parse_strict(text ? text.get() : "");
        // A reply that does not parse as a JSON object becomes an error answer. Callers treat that
        // as a failure, because it has no "value".
        check->m_answer = parsed && parsed->is_object() ? *parsed : json{{"error", "the page gave no answer"}};
      },
      new Call{this, m_serial});
}

gboolean FacilityCheck::on_tick(gpointer self) {
  auto* check = static_cast<FacilityCheck*>(self);
  // Zeroing m_tick_source before returning G_SOURCE_REMOVE keeps the destructor from removing a
  // source that is already gone.
  if (check->m_stage == Stage::finished || !check->m_window) {
    check->m_tick_source = 0;
    return G_SOURCE_REMOVE;
  }
  if (check->m_stage == Stage::dialogs) {
    check->tick_dialog(check->m_dialog_cases[check->m_index]);
  } else {
    check->tick_link(check->m_link_cases[check->m_index]);
  }
  if (check->m_stage == Stage::finished) {
    check->m_tick_source = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

bool FacilityCheck::out_of_time() const { return g_get_monotonic_time() - m_case_started_us > kStepLimitUs; }

void FacilityCheck::tick_dialog(const DialogCase& test) {
  auto failed = [&](const std::string& what) { finish(fail(fmt::format("{}: {}", test.name, what))); };
  int count = 0;
  GtkDialog* dialog = find_dialog(m_window, &count);
  // Two dialogs open at once fail the case whichever step it is on.
  if (count > 1) return failed(fmt::format("{} dialogs are open at once", count));
  if (!m_dialog_seen) {
    if (!dialog) {
      // A call that settles before any dialog shows means the dialog did not hold it up. Only a
      // case flagged settles_first accepts that.
      if (m_answer && !test.settles_first) {
        return failed(fmt::format("the page's call settled before any dialog opened: {}", dump_compact(*m_answer)));
      }
      if (out_of_time()) return failed("no dialog opened");
      return;
    }
    m_dialog_seen = true;
    if (auto difference = dialog_difference(dialog, test); !difference.empty()) {
      // A wrong dialog is cancelled before the case fails, so it does not stay open over the
      // window.
      gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
      return failed(difference);
    }
    // For an accepted folder case the response is held back. Later ticks send it only once the
    // chooser reports the temporary folder.
    if (test.dialog == DialogClass::folder && test.response == GTK_RESPONSE_ACCEPT) {
      // The chooser takes the folder in asynchronously; the answer waits until it holds it.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), m_folder.c_str());
      return;
    }
  }
  if (!m_responded && dialog) {
    if (test.dialog == DialogClass::folder && test.response == GTK_RESPONSE_ACCEPT) {
      OwnedText chosen{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))};
      if (!chosen || m_folder != chosen.get()) {
        if (out_of_time()) return failed("the folder picker never held the folder it was given");
        return;
      }
    }
    // The flag is set before responding. The next tick then finds no dialog and goes on to check
    // the answer instead of failing as closed unanswered.
    m_responded = true;
    gtk_dialog_response(dialog, test.response);
    return;
  }
  // Reached when the dialog was seen, never answered, and is now gone.
  if (!m_responded) return failed("the dialog closed before it was answered");
  if (!m_answer) {
    if (out_of_time()) return failed("the page's call did not settle after the dialog was answered");
    return;
  }
  // The answer must hold "value" equal to the case's answer. For example, the closed delete case
  // expects {"value":false}.
  if (!m_answer->contains("value") || (*m_answer)["value"] != test.answer) {
    return failed(fmt::format("the page's call settled with {}, not {{\"value\":{}}}", dump_compact(*m_answer),
                              dump_compact(test.answer)));
  }
  next_case();
}

void FacilityCheck::tick_link(const LinkCase& test) {
  auto failed = [&](const std::string& what) { finish(fail(fmt::format("{}: {}", test.name, what))); };
  if (m_link_step != LinkStep::opening) {
    if (!m_answer) {
      if (out_of_time()) return failed("the page did not answer");
      return;
    }
    if (!m_answer->contains("value")) return failed(fmt::format("the page failed: {}", dump_compact(*m_answer)));
  }
  const json& value = m_answer ? (*m_answer)["value"] : json();
  switch (m_link_step) {
    case LinkStep::placing: {
      // A scripted case has no click to check; its script already ran as the placing call.
      if (!test.script.empty()) return next_case();
      if (!value.is_object() || !value.value("x", json()).is_number() || !value.value("y", json()).is_number()) {
        return failed(fmt::format("the link has no position: {}", dump_compact(value)));
      }
      send_click(m_view, value["x"].get<double>(), value["y"].get<double>(), test.button, test.modifiers);
      // m_clicks counts clicks sent across all link cases. The release list grows by one for each
      // click that lands on the link, so a list shorter than m_clicks means this release is not
      // listed yet.
      ++m_clicks;
      m_link_step = LinkStep::releasing;
      return ask_page(kReleasesScript, nullptr);
    }
    case LinkStep::releasing: {
      if (!value.is_array() || value.size() < m_clicks) {
        if (out_of_time()) return failed("the click never reached the page");
        // The releases are asked for again. The next tick waits for that fresh answer because
        // ask_page cleared m_answer.
        return ask_page(kReleasesScript, nullptr);
      }
      // A click that missed the link would pass every case that expects nothing to happen.
      const json& release = value.back();
      // The page numbers buttons from 0 and GDK from 1, so the middle button (2) must be listed as
      // 1.
      if (release.value("href", "") != test.href || release.value("button", -1) != static_cast<int>(test.button) - 1) {
        return failed(fmt::format("the click landed elsewhere: {}", dump_compact(release)));
      }
      if (!test.opens) return next_case();
      // The expected list grows only after the release is confirmed. take_link may then add the
      // address on a later tick.
      m_expected_opened.push_back(test.href);
      m_link_step = LinkStep::opening;
      return;
    }
    case LinkStep::opening:
      break;
  }
  // The case waits until take_link has caught up with every expected address, or the case runs out
  // of time.
  if (m_opened.size() < m_expected_opened.size()) {
    if (out_of_time()) return failed("the link was not handed outside");
    return;
  }
  if (m_opened != m_expected_opened) {
    return failed(fmt::format("links handed outside: {}, expected {}", describe(m_opened), describe(m_expected_opened)));
  }
  const char* uri = webkit_web_view_get_uri(m_view);
  // A click that navigated the view away from kPageUri fails, even when the handed-out list is
  // right.
  if (std::string(uri ? uri : "") != kPageUri) return failed(fmt::format("the view left its page for {}", uri ? uri : "nothing"));
  next_case();
}

// Marking the case finished stops the ticks and drops late page replies. exchange clears m_done
// before the call, so done runs at most once.
void FacilityCheck::finish(Result<std::string> result) {
  m_stage = Stage::finished;
  if (auto done = std::exchange(m_done, nullptr)) done(std::move(result));
}

}  // namespace halvern::gtk
