// The OpenAI-compatible adapter's reading of a response, from raw body text to queued events
// (see adapter_fuzz.h; flag bit 0: the tool grammar was sent, so content goes through the text
// tool-call protocol). Before the final "done", the final events allowed are that protocol's
// refusal of an invalid tool call, the provider's own error object and the token limit's errors;
// a broken body is ended like a finished one. A "done" that says the answer was cut follows a
// finish reason of the limit.

#include "adapter_fuzz.h"
#include "providers/local_tools.h"
#include "providers/openai.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  fuzz::AdapterInput input = fuzz::read_adapter_input(fuzz::as_text(data, size));
  fuzz::AdapterRules rules;
  rules.make_reader = [&](const EventSender& events) { return make_openai_stream_reader(events, input.own_flag); };
  rules.generated_id_prefix = "call_";
  rules.done_after_interruption = true;
  rules.early_final = [](const ChatEvent& event) { return event.type == ChatEvent::Type::error; };
  fuzz::check_adapter(rules, input);
  return 0;
}
