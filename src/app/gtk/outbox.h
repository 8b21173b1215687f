#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <webkit2/webkit2.h>

#include "app/event_sink.h"
#include "app/gtk/glib_ref.h"
#include "core/result.h"

namespace halvern::gtk {

// Everything that leaves the back end for the page, in the order it was produced: events and
// command replies. Producers on any thread push; the GTK thread flushes, one JavaScript call per
// run of consecutive events. After `close()` (window destroyed) items are dropped, so a late reply
// from a worker never touches a view that is gone.
class Outbox final : public EventSink, public std::enable_shared_from_this<Outbox> {
 public:
  static std::shared_ptr<Outbox> create(WebKitWebView* view);

  void emit(std::string_view event, const ordered_json& payload) override;
  // Holds `reply` and `context` until the reply is sent, or dropped after `close()`.
  void push_reply(Ref<WebKitScriptMessageReply> reply, Ref<JSCContext> context, Result<ordered_json> result);
  // GTK thread only.
  void flush();
  void close();

 private:
  explicit Outbox(WebKitWebView* view) : m_view(view) {}
  struct Reply {
    Ref<WebKitScriptMessageReply> reply;
    Ref<JSCContext> context;
    Result<ordered_json> result;
  };
  using Item = std::variant<std::string, Reply>;  // an event as {"event","payload"} text, or a reply
  void push(Item item);

  std::mutex m_mutex;
  std::deque<Item> m_items;
  bool m_flush_scheduled = false;
  bool m_closed = false;
  WebKitWebView* m_view;  // owned by the window; valid until close()
};

}  // namespace halvern::gtk
