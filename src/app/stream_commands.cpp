/*
 * Starts and cancels streamed chats. stream_chat picks the API key, spawns a task that relays each
 * chat event as "chat:event", and returns null at once. Cancelling adds the stream id to the
 * state's cancelled set, which the task's cancel signal checks alongside its stop token.
 */
#include "app/stream_commands.h"

#include <stop_token>

#include <fmt/format.h>

#include "local/local_model.h"
#include "local/local_server.h"
#include "providers/catalogue.h"

namespace halvern {

Result<ordered_json> stream_chat(AppState& state, EventSink& sink, const std::string& stream_id, ChatRequest request,
                                 const KeyReader& read_key, const net::HttpOptions& http, const std::string& local_url) {
  // Clears any earlier cancel of this id, including one sent before the stream started, so a
  // reused id is not cancelled at once.
  state.cancelled_streams.erase(stream_id);
  std::string key;
  const ProviderEntry* provider = find_provider(request.provider);
  if (provider && !provider->needs_key) {
    // The local server demands the key it was started with; without a held server there is none.
    // It goes nowhere but to the local server itself.
    if (!request.base_url) request.base_url = local_url;
    // A custom base URL gets an empty key.
    if (*request.base_url == local_url) key = local_server_key(state.local_server);
  } else {
    // Unknown providers also take this path. A read error and an absent key fail separately,
    // before any task is spawned.
    auto found = read_key(request.provider);
    if (!found) return fail(found.error());
    if (!*found) return fail(fmt::format("No API key saved for {}.", request.provider));
    key = std::move(**found);
  }
  // state and sink are captured by reference and must outlive the task; shutdown_app_state waits
  // for tasks to end.
  state.tasks.spawn([&state, &sink, stream_id, request = std::move(request), key = std::move(key),
                     http](std::stop_token stop) {
    net::HttpOptions options = http;
    options.cancel = net::CancelSignal(stop, [&state, stream_id] { return state.cancelled_streams.contains(stream_id); });
    run_chat_stream(request, key, [&](const ChatEvent& event) { sink.emit("chat:event", chat_event_payload(stream_id, event)); },
                    options);
  });
  return nullptr;
}

void cancel_stream(AppState& state, const std::string& stream_id) { state.cancelled_streams.insert(stream_id); }

Result<ordered_json> stream_chat_command(CommandContext& context, const json& args, const KeyReader& read_key,
                                         const net::HttpOptions& http, const std::string& local_url) {
  ArgReader reader("stream_chat", args);
  ASSIGN_OR_RETURN(std::string stream_id, reader.string("streamId"));
  ASSIGN_OR_RETURN(ChatRequest request, reader.record<ChatRequest>("request", decode_chat_request));
  return stream_chat(context.state, context.events, stream_id, std::move(request), read_key, http, local_url);
}

Result<ordered_json> cancel_stream_command(CommandContext& context, const json& args) {
  ArgReader reader("cancel_stream", args);
  ASSIGN_OR_RETURN(std::string stream_id, reader.string("streamId"));
  cancel_stream(context.state, stream_id);
  return nullptr;
}

}  // namespace halvern
