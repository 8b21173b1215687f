// The Gemini adapter's reading of a response, from raw body text to queued events (see
// adapter_fuzz.h; flag bit 0 unused). An error chunk queues an "error" and reading goes on; a
// broken body ends with "stream interrupted". The API key travels in the URL, so neither it nor
// its encoded form may appear in an error, whatever the provider repeats.

#include <array>

#include "adapter_fuzz.h"
#include "providers/gemini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  static const std::string key = "AIzaSy-fuzz/key+0123";
  static const std::array<std::string, 2> hidden = {key, percent_encode_key(key)};
  fuzz::AdapterInput input = fuzz::read_adapter_input(fuzz::as_text(data, size));
  fuzz::AdapterRules rules;
  rules.make_reader = [](const EventSender& events) { return make_gemini_stream_reader(events, hidden); };
  rules.generated_id_prefix = "call_";
  rules.early_final = [](const ChatEvent& event) { return event.type == ChatEvent::Type::error; };
  rules.hidden = hidden;
  fuzz::check_adapter(rules, input);
  return 0;
}
