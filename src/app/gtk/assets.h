#pragma once

#include <webkit2/webkit2.h>

#include "app/page_assets.h"

namespace halvern::gtk {

inline constexpr const char* kAppScheme = "halvern";
inline constexpr const char* kPageUri = "halvern://app/index.html";

// Serves the embedded page under halvern://app/ on `context`, with kContentSecurityPolicy.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace halvern::gtk
