// The local tool-call protocol. Input: a byte that cuts the output into pieces, then the model's
// output. Fed in one piece it gives what the protocol prescribes for the whole output; fed in any
// pieces it gives the same events (texts joined, generated ids aside): no split of "</answer>"
// reaches the text, nor anything after it.
// `parse_local_tool_call` on the output agrees with a plain reading of the JSON.

#include "core/json.h"
#include "core/text.h"
#include "events.h"
#include "fuzz_support.h"
#include "providers/local_tools.h"

namespace {

using namespace halvern;

constexpr std::string_view kToolOpen = "<tool_call>";
constexpr std::string_view kToolClose = "</tool_call>";
constexpr std::string_view kAnswerOpen = "<answer>";
constexpr std::string_view kAnswerClose = "</answer>";

std::vector<ChatEvent> run(const std::vector<std::string_view>& pieces) {
  LocalToolParser parser;
  std::vector<ChatEvent> events;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    auto got = parser.feed(piece);
    FUZZ_CHECK(got.size() <= 1, "one piece gave {} events", got.size());
    for (ChatEvent& event : got) events.push_back(std::move(event));
  }
  auto last = parser.finish();
  FUZZ_CHECK(last.size() <= 2);
  for (ChatEvent& event : last) events.push_back(std::move(event));
  return events;
}

ChatEvent tool_call_of(std::string_view text) {
  auto call = parse_local_tool_call(text);
  if (!call) return ChatEvent::error(std::string(kInvalidToolCallMessage));
  return ChatEvent::tool_call("call_", call->name, call->arguments);
}

bool is_proper_prefix(std::string_view text, std::string_view tag) {
  return text.size() < tag.size() && tag.starts_with(text);
}

// The events of the whole output given in one piece.
std::vector<ChatEvent> whole_output_events(std::string_view output) {
  std::vector<ChatEvent> events;
  if (output.empty()) return events;
  if (output.starts_with(kToolOpen)) {
    std::string_view rest = output.substr(kToolOpen.size());
    if (size_t close = rest.find(kToolClose); close != std::string_view::npos) {
      events.push_back(tool_call_of(rest.substr(0, close)));
    } else {
      events.push_back(tool_call_of(rest));
    }
    return events;
  }
  if (is_proper_prefix(output, kToolOpen) || is_proper_prefix(output, kAnswerOpen)) {
    events.push_back(ChatEvent::delta(std::string(output)));
    return events;
  }
  std::string_view text = output.starts_with(kAnswerOpen) ? output.substr(kAnswerOpen.size()) : output;
  text = text.substr(0, text.find(kAnswerClose));
  if (!text.empty()) events.push_back(ChatEvent::delta(std::string(text)));
  return events;
}

void check_parse(std::string_view text) {
  auto call = parse_local_tool_call(text);
  std::string_view trimmed = trim_unicode(text);
  json value = json::parse(trimmed.begin(), trimmed.end(), nullptr, false);
  bool named = !value.is_discarded() && value.is_object() && value.contains("name") && value["name"].is_string() &&
               !value["name"].get_ref<const std::string&>().empty();
  FUZZ_CHECK(call.has_value() == named, "parse_local_tool_call disagrees with the JSON reader");
  if (!call) return;
  FUZZ_CHECK(call->name == value["name"].get<std::string>());
  if (!value.contains("arguments")) {
    FUZZ_CHECK(call->arguments == "{}");
  } else if (value["arguments"].is_string()) {
    FUZZ_CHECK(call->arguments == value["arguments"].get<std::string>());
  } else {
    FUZZ_CHECK(json::parse(call->arguments) == value["arguments"], "the arguments text does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  uint8_t seed = fuzz::take_byte(input);
  check_parse(input);

  auto normal = [](const std::vector<ChatEvent>& events) {
    return fuzz::joined_texts(fuzz::without_generated_ids(events, "call_", 36));
  };
  std::vector<ChatEvent> whole = run({input});
  fuzz::check_event_shapes(whole);
  for (const ChatEvent& event : whole) {
    if (event.type == ChatEvent::Type::tool_call) {
      FUZZ_CHECK(event.id.size() == 41 && event.id.starts_with("call_"), "tool call id {}", event.id);
    }
  }
  std::vector<ChatEvent> expected = whole_output_events(input);
  FUZZ_CHECK(normal(whole) == expected, "one piece: {} events, the protocol gives {}", whole.size(), expected.size());

  // A tool call or an error comes once, and nothing follows an error.
  size_t calls = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    calls += whole[i].type != ChatEvent::Type::delta;
    if (whole[i].type == ChatEvent::Type::error) FUZZ_CHECK(i + 1 == whole.size(), "events after an error");
  }
  FUZZ_CHECK(calls <= 1);

  for (const auto& pieces : {fuzz::cut_pieces(input, seed), fuzz::single_bytes(input)}) {
    std::vector<ChatEvent> cut = run(pieces);
    fuzz::check_event_shapes(cut);
    FUZZ_CHECK(normal(cut) == expected, "{} pieces gave other events", pieces.size());
  }
  return 0;
}
