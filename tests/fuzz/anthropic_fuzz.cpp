// The Anthropic adapter's reading of a response, from raw body text to queued events (see
// adapter_fuzz.h; flag bit 0 unused). Texts pass as received, empty ones too, and so does the
// message of an "error" payload, which queues an "error" while reading goes on; a broken body ends
// with "stream interrupted".

#include "adapter_fuzz.h"
#include "providers/anthropic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  fuzz::AdapterInput input = fuzz::read_adapter_input(fuzz::as_text(data, size));
  fuzz::AdapterRules rules;
  rules.make_reader = [](const EventSender& events) { return make_anthropic_stream_reader(events); };
  rules.generated_id_prefix = "toolu_";
  rules.empty_texts = true;
  rules.early_final = [](const ChatEvent& event) { return event.type == ChatEvent::Type::error; };
  fuzz::check_adapter(rules, input);
  return 0;
}
