#include "providers/stream_control.h"

#include <atomic>
#include <utility>

namespace halvern {

void run_chat_stream(const ChatRequest& request, const std::string& api_key, const ChatEventCallback& emit,
                     const net::HttpOptions& http) {
  const net::CancelSignal& cancelled = http.cancel;
  // Set by the final event: the exchange is abandoned then, and nothing more is handed on.
  std::atomic<bool> ended{false};
  // The adapter hands each event on from its own reading thread, as the bytes are parsed: no
  // queue or second thread between the response and the sink. A cancel stops the handing on at
  // once and ends the exchange at its next look at the mark.
  EventSender sender([&](ChatEvent event) {
    if (ended.load() || cancelled.requested()) return;
    if (event.ends_stream()) ended = true;
    emit(event);
  });
  net::HttpOptions options = http;
  options.cancel = net::CancelSignal(cancelled.stop_token(), [&] { return ended.load() || cancelled.requested(); });
  auto outcome = stream_provider(request, api_key, sender, options);
  if (!outcome && !ended.load() && !cancelled.requested()) emit(ChatEvent::error(outcome.error()));
}

}  // namespace halvern
