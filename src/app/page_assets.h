#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

namespace halvern {

// The page's security policy, sent as a response header with every asset by whatever serves
// the page (the window's scheme handler, the loopback test host).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: halvern:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The media type of an asset, by its file name.
const char* content_type_for(std::string_view path);

// A file of the embedded page by its path under ui/ ("index.html", "assets/style.css"), or
// nothing when there is no such file. Needs the compiled resources linked into the program.
// Callable from any thread.
std::optional<std::string> embedded_page_file(std::string_view relative_path);

// The same file without a copy: a new reference the caller releases with g_bytes_unref, or null.
GBytes* embedded_page_bytes(std::string_view relative_path);

}  // namespace halvern
