#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "core/json.h"
#include "core/result.h"

namespace halvern::gtk {

// Shows a native dialog that the page asked for, without blocking the main loop:
//   {"type":"message", "message", "title"?, "kind"?: "info"|"warning"|"error", "okLabel"?}  -> null
//   {"type":"ask"|"confirm", "message", "title"?, "kind"?, "okLabel"?, "cancelLabel"?}        -> true for OK
//   {"type":"open_folder", "title"?}                                              -> the path, or null
// `done` is called exactly once, on the GTK thread.
void show_page_dialog(GtkWindow* parent, const json& request, std::function<void(Result<ordered_json>)> done);

}  // namespace halvern::gtk
