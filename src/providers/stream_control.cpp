#include "providers/stream_control.h"

#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "local/local_model.h"
#include "local/local_server.h"
#include "providers/catalogue.h"

namespace halvern {

namespace {

// How long the stream task waits for an event before it looks at the cancel mark again.
constexpr std::chrono::milliseconds kCancelPoll{50};

}  // namespace

Result<ordered_json> stream_chat(AppState& state, EventSink& sink, const std::string& stream_id, ChatRequest request,
                                 const KeyReader& read_key, const net::HttpOptions& http) {
  state.cancelled_streams.erase(stream_id);
  std::string key;
  const ProviderEntry* provider = find_provider(request.provider);
  if (provider && !provider->needs_key) {
    // The local server demands the key it was started with; without a held server there is none.
    // It goes nowhere but to the local server itself.
    if (!request.base_url || *request.base_url == kLocalBaseUrl) key = local_server_key(state);
  } else {
    auto found = read_key(request.provider);
    if (!found) return fail(found.error());
    if (!*found) return fail(fmt::format("No API key saved for {}.", request.provider));
    key = std::move(**found);
  }
  auto queue = std::make_shared<EventQueue>();
  state.tasks.spawn([&state, &sink, stream_id, request = std::move(request), key = std::move(key), queue,
                     http](std::stop_token stop) {
    net::HttpOptions options = http;
    options.cancel = net::CancelSignal(stop, [&state, stream_id] { return state.cancelled_streams.contains(stream_id); });
    run_chat_stream(sink, stream_id, request, key, queue, options);
  });
  return nullptr;
}

void cancel_stream(AppState& state, const std::string& stream_id) { state.cancelled_streams.insert(stream_id); }

void run_chat_stream(EventSink& sink, const std::string& stream_id, const ChatRequest& request,
                     const std::string& api_key, const std::shared_ptr<EventQueue>& queue, const net::HttpOptions& http) {
  const net::CancelSignal& cancelled = http.cancel;
  EventSender sender(queue);
  // The adapter runs on its own thread so that this one can emit while the response arrives. Its
  // exchange ends when the stream is cancelled or when this thread stops listening.
  std::jthread adapter([&](std::stop_token listener_gone) {
    net::HttpOptions options = http;
    options.cancel = net::CancelSignal(std::move(listener_gone), [&cancelled] { return cancelled.requested(); });
    auto outcome = stream_provider(request, api_key, sender, options);
    if (!outcome) sender.send(ChatEvent::error(outcome.error()));
  });
  // A stop of the whole task reaches the exchange at once rather than at its next poll.
  std::stop_callback forward_stop(cancelled.stop_token(), [&adapter] { adapter.request_stop(); });
  while (!cancelled.requested()) {
    auto event = queue->pop_for(kCancelPoll);
    if (!event) continue;
    if (cancelled.requested()) break;
    sink.emit("chat:event", chat_event_payload(stream_id, *event));
    if (event->ends_stream()) break;
  }
  adapter.request_stop();
}

Result<ordered_json> stream_chat_command(CommandContext& context, const json& args, const KeyReader& read_key,
                                         const net::HttpOptions& http) {
  ArgReader reader("stream_chat", args);
  ASSIGN_OR_RETURN(std::string stream_id, reader.string("streamId"));
  ASSIGN_OR_RETURN(ChatRequest request, reader.record<ChatRequest>("request", decode_chat_request));
  return stream_chat(context.state, context.events, stream_id, std::move(request), read_key, http);
}

Result<ordered_json> cancel_stream_command(CommandContext& context, const json& args) {
  ArgReader reader("cancel_stream", args);
  ASSIGN_OR_RETURN(std::string stream_id, reader.string("streamId"));
  cancel_stream(context.state, stream_id);
  return nullptr;
}

}  // namespace halvern
