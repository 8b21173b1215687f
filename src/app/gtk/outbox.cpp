/*
 * Queues events and command replies from any thread under one mutex and drains them on the GTK
 * thread through one idle callback. push records whether a flush is already scheduled, so many
 * pushes between flushes cost a single idle source. flush swaps the queue out under the lock,
 * joins each run of consecutive events into one JSON array string per JavaScript call, and answers
 * each reply where it stands, sending the pending events first so the page sees items in the order
 * they were produced. close marks the queue closed and discards whatever remains.
 */
#include "app/gtk/outbox.h"

namespace halvern::gtk {

std::shared_ptr<Outbox> Outbox::create(WebKitWebView* view) { return std::shared_ptr<Outbox>(new Outbox(view)); }

void Outbox::emit(std::string_view event, const ordered_json& payload) {
  ordered_json item = ordered_json::object();
  item["event"] = event;
  item["payload"] = payload;
  push(dump_compact(item));
}

void Outbox::push_reply(Ref<WebKitScriptMessageReply> reply, Ref<JSCContext> context, Result<ordered_json> result) {
  push(Reply{std::move(reply), std::move(context), std::move(result)});
}

void Outbox::push(Item item) {
  bool schedule = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;  // a reply in `item` is dropped with it
    m_items.push_back(std::move(item));
    schedule = !m_flush_scheduled;
    m_flush_scheduled = true;
  }
  if (schedule) {
    // The idle source holds a shared_ptr of its own, so the Outbox lives until the flush has run;
    // the destroy notify deletes that pointer after the callback returns or when the source is
    // removed.
    auto* keep = new std::shared_ptr<Outbox>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Outbox>*>(data))->flush();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<Outbox>*>(data); });
  }
}

void Outbox::flush() {
  std::deque<Item> items;
  {
    std::lock_guard lock(m_mutex);
    items.swap(m_items);
    // Cleared under the lock before anything is sent, so a push made during this flush schedules a
    // new one instead of leaving its item stranded in m_items.
    m_flush_scheduled = false;
    if (m_closed) return;
  }
  std::string batch;
  auto send_events = [&] {
    if (batch.empty()) return;
    batch.push_back(']');
    // The batch travels as a string argument, never spliced into script text.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "batch", "s", batch.c_str());
    webkit_web_view_call_async_javascript_function(m_view, "window.__halvernDeliver(batch);", -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    batch.clear();
  };
  for (auto& item : items) {
    if (auto* event = std::get_if<std::string>(&item)) {
      // Example: events a then b build "[a,b" here, and send_events closes it to "[a,b]".
      batch.push_back(batch.empty() ? '[' : ',');
      batch += *event;
      continue;
    }
    send_events();
    auto& reply = std::get<Reply>(item);
    if (reply.result) {
      std::string text = dump_compact(*reply.result);
      auto value = Ref<JSCValue>::adopt(jsc_value_new_from_json(reply.context.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply.reply.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply.reply.get(), reply.result.error().c_str());
    }
    // Both references are dropped as soon as the reply is answered, not when the local deque goes.
    reply.reply.reset();
    reply.context.reset();
  }
  send_events();
}

void Outbox::close() {
  std::deque<Item> items;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    items.swap(m_items);
  }
  // Unanswered replies are dropped here, outside the lock, as `items` goes.
}

}  // namespace halvern::gtk
