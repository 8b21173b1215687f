#pragma once

#include <optional>
#include <string_view>

#include "store/conversations.h"

namespace halvern {

// Reads the common shape of a conversation file several times faster than the general JSON reader:
// only the declared members, strings, arrays, true/false/null. It answers nothing (rather than an
// error) for any text it does not read in full, unknown members, numbers and any malformed text
// included; the caller then asks the general strict reader, which decides and names the problem.
// It must never accept a text that the strict reader refuses, nor read one differently.
std::optional<Conversation> read_conversation_fast(std::string_view text);

}  // namespace halvern
