#pragma once

// Running one chat request to its end: the adapter's events handed on as they arrive, until the
// final one or a cancel.

#include <functional>
#include <string>

#include "net/http_client.h"
#include "providers/chat.h"

namespace halvern {

// Receives each event of a stream, in order, on the thread that called run_chat_stream.
using ChatEventCallback = std::function<void(const ChatEvent& event)>;

// Runs the request's adapter on the calling thread and hands each event to `emit` as the adapter
// sends it, in order, up to and including the first "done" or "error". A failure of the adapter
// becomes a final "error". Once `http.cancel` fires nothing more is emitted and the exchange is
// abandoned; after the final event it is abandoned too. Returns when the exchange has ended.
void run_chat_stream(const ChatRequest& request, const std::string& api_key, const ChatEventCallback& emit,
                     const net::HttpOptions& http);

}  // namespace halvern
