#include "app/command_table.h"
#include "app/commands.h"
#include "providers/stream_control.h"

namespace halvern {

namespace {

// KEY STORE HOOK: until the key store is connected, no provider has a saved key, so every provider
// but "local" fails with "No API key saved for {}.". Connecting it replaces the one line of the body
// with `return read_api_key(provider);` (and includes store/key_store.h).
Result<std::optional<std::string>> read_saved_key([[maybe_unused]] const std::string& provider) {
  return std::optional<std::string>();
}

}  // namespace

void register_stream_commands(CommandTable& table) {
  table.add("stream_chat", CommandMode::async, [](CommandContext& context, const json& args) {
    return stream_chat_command(context, args, read_saved_key);
  });
  table.add("cancel_stream", CommandMode::sync,
            [](CommandContext& context, const json& args) { return cancel_stream_command(context, args); });
}

}  // namespace halvern
