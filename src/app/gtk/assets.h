#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/page_assets.h"

namespace halvern::gtk {

inline constexpr const char* kAppScheme = "halvern";
inline constexpr const char* kPageUri = "halvern://app/index.html";

// Serves the embedded page under halvern://app/ on `context`, with kContentSecurityPolicy.
void register_asset_scheme(WebKitWebContext* context);

// An embedded file under ui/, by its path relative to ui/ ("shell/webkit-bridge.js").
std::optional<std::string> embedded_ui_file(std::string_view relative_path);

}  // namespace halvern::gtk
