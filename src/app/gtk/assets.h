#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace halvern::gtk {

inline constexpr const char* kAppScheme = "halvern";
inline constexpr const char* kPageUri = "halvern://app/index.html";

// The page's security policy, sent as a response header with every asset.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: halvern:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Serves the embedded page under halvern://app/ on `context`.
void register_asset_scheme(WebKitWebContext* context);

// An embedded file under ui/, by its path relative to ui/ ("shell/webkit-bridge.js").
std::optional<std::string> embedded_ui_file(std::string_view relative_path);

}  // namespace halvern::gtk
