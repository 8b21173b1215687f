#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "core/json.h"
#include "core/result.h"

namespace halvern::gtk {

// Shows a native dialog that the page asked for, without blocking the main loop. The request is
// {"type", "message"?, "options"?: {...}}; members of the wrong type count as absent.
//   type "message":          options title, kind ("info"|"warning"|"error"), okLabel       -> null
//   type "ask" | "confirm":  options title, kind, okLabel, cancelLabel                     -> true for OK
//   type "open_folder":      option title                                                  -> the path, or null
// Closing a dialog without choosing answers as its cancel button would. An unknown type fails
// with "unknown dialog type: TYPE". `done` is called exactly once, on the GTK thread.
void show_page_dialog(GtkWindow* parent, const json& request, std::function<void(Result<ordered_json>)> done);

}  // namespace halvern::gtk
