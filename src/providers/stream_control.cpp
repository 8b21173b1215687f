#include "providers/stream_control.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

namespace halvern {

namespace {

// How long the stream waits for an event before it looks at the cancel mark again.
constexpr std::chrono::milliseconds kCancelPoll{50};

}  // namespace

void run_chat_stream(const ChatRequest& request, const std::string& api_key, const ChatEventCallback& emit,
                     const net::HttpOptions& http) {
  const net::CancelSignal& cancelled = http.cancel;
  auto queue = std::make_shared<EventQueue>();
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
    emit(*event);
    if (event->ends_stream()) break;
  }
  adapter.request_stop();
}

}  // namespace halvern
