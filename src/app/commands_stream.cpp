#include "app/command_table.h"
#include "app/commands.h"
#include "app/endpoints.h"
#include "store/key_store.h"
#include "app/stream_commands.h"

namespace halvern {

namespace {

// The key comes from the Secret Service at every start of a stream; nothing keeps it in memory after.
Result<std::optional<std::string>> read_saved_key(const std::string& provider) { return read_api_key(provider); }

}  // namespace

void register_stream_commands(CommandTable& table, const Endpoints& endpoints) {
  table.add("stream_chat", CommandMode::async,
            [local_url = local_base_url(endpoints.local_port)](CommandContext& context, const json& args) {
              return stream_chat_command(context, args, read_saved_key, {}, local_url);
            });
  table.add("cancel_stream", CommandMode::sync,
            [](CommandContext& context, const json& args) { return cancel_stream_command(context, args); });
}

}  // namespace halvern
