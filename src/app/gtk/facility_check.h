#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json.h"
#include "core/result.h"

namespace halvern::gtk {

// The window's check of the native facilities the page reaches through the injected bridge
// script. From inside the loaded page it calls each dialog the way the page does (the message, ask
// and confirm dialogs, window.alert and window.confirm, the folder picker), reads the title,
// message type, text and buttons of the GTK dialog that opens, answers it as a user would and
// checks what the page's call settled with. Then it clicks links in the page with synthesised
// mouse events and checks which ones the link policy sends out of the window and that the view
// never leaves its page. Links the shell would open go to take_link instead, so no browser starts.
//
// GTK thread only. The window and view belong to the shell; after forget_window() the check
// touches neither and never reports. The object must outlive the main loop run.
class FacilityCheck {
 public:
  FacilityCheck(GtkWindow* window, WebKitWebView* view);
  // Removes the folder it made for the folder picker.
  ~FacilityCheck();
  FacilityCheck(const FacilityCheck&) = delete;
  FacilityCheck& operator=(const FacilityCheck&) = delete;

  // Runs every case in turn, then calls `done` once: with a one-line summary, or with the first
  // failure (the case's name and what differed). Called at most once.
  void run(std::function<void(Result<std::string>)> done);
  // A link the shell's policy sends to the system's handler.
  void take_link(std::string uri);
  void forget_window();

  enum class DialogClass { message, folder };
  struct Button {
    std::string label;
    int response;
    bool operator==(const Button&) const = default;
  };
  struct DialogCase {
    std::string name;
    std::string script;  // body of an async function; what it returns is the page's answer
    DialogClass dialog;
    std::string title;
    GtkMessageType message_type = GTK_MESSAGE_INFO;  // message dialogs only
    std::string text;                                // message dialogs only
    std::vector<Button> buttons;                     // in the order the dialog holds them
    int response;                                    // how the check answers the dialog
    json answer;                                     // what the page's call must settle with
    bool settles_first = false;                      // the call does not wait for the dialog
  };
  struct LinkCase {
    std::string name;
    std::string href;
    bool new_window = false;  // target="_blank"
    guint button = 1;
    GdkModifierType modifiers = GdkModifierType(0);
    bool opens = false;       // the policy must hand it to the system
    std::string script;       // instead of a click: a script of the page's that tries to leave
  };

 private:
  enum class Stage { dialogs, links, finished };
  enum class LinkStep { placing, releasing, opening };
  void start_case();
  void next_case();
  // Runs `body` as an async function in the page (`arguments` become its variables); its settled
  // value or failure lands in m_answer, in place of any earlier call's.
  void ask_page(const std::string& body, GVariant* arguments);
  static gboolean on_tick(gpointer self);
  void tick_dialog(const DialogCase& test);
  void tick_link(const LinkCase& test);
  bool out_of_time() const;
  void finish(Result<std::string> result);

  GtkWindow* m_window;
  WebKitWebView* m_view;
  std::function<void(Result<std::string>)> m_done;
  std::string m_folder;
  std::vector<DialogCase> m_dialog_cases;
  std::vector<LinkCase> m_link_cases;
  Stage m_stage = Stage::dialogs;
  size_t m_index = 0;
  guint m_tick_source = 0;
  int64_t m_case_started_us = 0;
  // Each call to the page carries the case's serial, so a late answer cannot pass for the next case's.
  unsigned m_serial = 0;
  std::optional<json> m_answer;  // {"value": ...} or {"error": "..."}
  bool m_dialog_seen = false;
  bool m_responded = false;
  LinkStep m_link_step = LinkStep::placing;
  size_t m_clicks = 0;
  std::vector<std::string> m_opened;
  std::vector<std::string> m_expected_opened;
};

}  // namespace halvern::gtk
