#pragma once

// One request of the page turned into one stream of "chat:event" events: the commands
// `stream_chat` and `cancel_stream`, and the task that runs a stream.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/command_table.h"
#include "app/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "net/local_address.h"
#include "providers/chat.h"
#include "providers/stream_control.h"

namespace halvern {

// Reads the saved API key of a provider id: the key, nothing when none is saved, or the key
// store's own failure message. Called on a worker thread.
using KeyReader = std::function<Result<std::optional<std::string>>(const std::string& provider)>;

// Clears the id's cancel mark, obtains the key (for a provider without keys, the local server's
// own when the request goes to `local_url`, where a local request without an address goes; "No
// API key saved for {}." when the lookup finds none), starts the stream's task on `state.tasks` and answers null at
// once. `http` sets the exchange's time limits; its cancel signal is replaced by the stream's own
// (the task's stop token and the id's cancel mark). `sink` must outlive `state.tasks`' tasks.
Result<ordered_json> stream_chat(AppState& state, EventSink& sink, const std::string& stream_id, ChatRequest request,
                                 const KeyReader& read_key, const net::HttpOptions& http = {},
                                 const std::string& local_url = kLocalBaseUrl);

// Marks the id as cancelled. A running stream of that id emits nothing more and abandons its
// HTTP exchange within a quarter of a second.
void cancel_stream(AppState& state, const std::string& stream_id);

// The command bodies, with their arguments decoded in declaration order ("invalid args" otherwise).
Result<ordered_json> stream_chat_command(CommandContext& context, const json& args, const KeyReader& read_key,
                                         const net::HttpOptions& http = {},
                                         const std::string& local_url = kLocalBaseUrl);
Result<ordered_json> cancel_stream_command(CommandContext& context, const json& args);

}  // namespace halvern
