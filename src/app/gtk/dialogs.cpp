/*
 * Builds native GTK dialogs from a page's JSON request and hands the answer back through a
 * callback once the user responds. show_page_dialog chooses the dialog and its buttons from the
 * request type. It then attaches a heap PendingDialog to the "response" signal and returns at
 * once. on_response turns the response into JSON, destroys the dialog, and only then calls the
 * stored callback.
 */
#include "app/gtk/dialogs.h"

#include <fmt/format.h>

#include "app/gtk/glib_ref.h"

namespace halvern::gtk {

namespace {

struct PendingDialog {
  std::string type;
  std::function<void(Result<ordered_json>)> done;
};

// A missing member, or one that is not a string, yields the fallback. For example, {"title": 5}
// shows "Halvern".
std::string text_member(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Any other kind, including a missing one, shows as info.
GtkMessageType message_type_for(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, gint response, gpointer user_data) {
  auto* pending = static_cast<PendingDialog*>(user_data);
  ordered_json answer = nullptr;
  // For ask and confirm only GTK_RESPONSE_OK answers true. Cancel, closing the window, or any
  // other response answers false. A message dialog always answers null.
  if (pending->type == "ask" || pending->type == "confirm") {
    answer = response == GTK_RESPONSE_OK;
  } else if (pending->type == "open_folder" && response == GTK_RESPONSE_ACCEPT) {
    // A chooser that reports no filename answers null, the same as a cancel.
    if (OwnedText path{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) answer = std::string(path.get());
  }
  // The callback is moved out first because destroying the dialog deletes pending, and the
  // callback with it. done runs after the dialog is gone.
  auto done = std::move(pending->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending` through the handler's destroy notify
  done(std::move(answer));
}

}  // namespace

void show_page_dialog(GtkWindow* parent, const json& request, std::function<void(Result<ordered_json>)> done) {
  std::string type = text_member(request, "type", "");
  const json no_options = json::object();
  auto options_member = request.find("options");
  // Options that are missing or not an object become an empty object, so every option takes its
  // default.
  const json& options = options_member != request.end() && options_member->is_object() ? *options_member : no_options;
  std::string title = text_member(options, "title", "Halvern");
  GtkWidget* dialog = nullptr;
  if (type == "open_folder") {
    dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                         GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  } else if (type == "message" || type == "ask" || type == "confirm") {
    std::string message = text_member(request, "message", "");
    // The page's message goes in as the argument of "%s", so any percent signs in it are shown as
    // written rather than read as format directives.
    dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                    message_type_for(text_member(options, "kind", "info")), GTK_BUTTONS_NONE, "%s",
                                    message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (type == "message") {
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(options, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    } else {
      bool ask = type == "ask";
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(options, "cancelLabel", ask ? "No" : "Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(options, "okLabel", ask ? "Yes" : "OK").c_str(),
                            GTK_RESPONSE_OK);
    }
    // Enter picks the OK button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  } else {
    // An unknown type answers at once and makes no dialog, so done is still called exactly once.
    done(fail(fmt::format("unknown dialog type: {}", type)));
    return;
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The handler owns its record: freed when the dialog goes, also when it goes unanswered with its parent.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new PendingDialog{type, std::move(done)},
      [](gpointer pending, GClosure*) { delete static_cast<PendingDialog*>(pending); }, GConnectFlags{});
  gtk_widget_show_all(dialog);
}

}  // namespace halvern::gtk
