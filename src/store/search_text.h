#pragma once

#include <string>
#include <string_view>

namespace halvern {

// Writes to `out` what `lowercase_unicode(text)` gives (GLib's full lower-casing), several times
// faster on text that is mostly ASCII, which is most of what conversations hold. `out` is reused
// between calls to spare allocations. Unlike GLib it does not stop at a NUL character.
void lowercase_into(std::string_view text, std::string& out);

}  // namespace halvern
