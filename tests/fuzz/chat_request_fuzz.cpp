// The chat request reader, on any argument text. A request that reads, written back as the page
// sends it and read again, is the same request.

#include "core/json.h"
#include "fuzz_support.h"
#include "providers/chat.h"

namespace {

using namespace halvern;

// The request as the page builds it, every member present.
ordered_json encode(const ChatRequest& request) {
  // An ordered_json object keeps members in insertion order, so the written text is fixed by the
  // order set here and two encodings can be compared as strings.
  ordered_json out = ordered_json::object();
  out["provider"] = request.provider;
  out["model"] = request.model;
  ordered_json messages = ordered_json::array();
  for (const Msg& msg : request.messages) messages.push_back({{"role", msg.role}, {"content", msg.content}});
  out["messages"] = std::move(messages);
  // An absent system prompt is written as null, so every member is always present.
  out["system"] = request.system ? ordered_json(*request.system) : ordered_json(nullptr);
  out["temperature"] = float32_json(request.temperature);
  out["max_tokens"] = request.max_tokens;
  out["thinking"] = request.thinking;
  ordered_json tools = ordered_json::array();
  for (const ToolSpec& tool : request.tools) {
    // The parameters are dumped and parsed again so they become an ordered_json value inside this
    // object.
    tools.push_back({{"name", tool.name},
                     {"description", tool.description},
                     {"parameters", ordered_json::parse(tool.parameters.dump())}});
  }
  out["tools"] = std::move(tools);
  out["base_url"] = request.base_url ? ordered_json(*request.base_url) : ordered_json(nullptr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parse_strict(fuzz::as_text(data, size));
  // Input that is not strict JSON, or not a request, proves nothing; only accepted requests are
  // checked.
  if (!parsed) return 0;
  auto request = decode_chat_request(*parsed);
  if (!request) return 0;

  std::string written = dump_compact(encode(*request));
  auto reparsed = parse_strict(written);
  FUZZ_CHECK(reparsed.has_value(), "the written request does not parse: {}", reparsed.error());
  auto reread = decode_chat_request(*reparsed);
  FUZZ_CHECK(reread.has_value(), "the written request does not read: {}\n{}", reread.error(), written);
  // Encoding the reread request must give the same text byte for byte, so no member is dropped or
  // altered by writing and reading.
  FUZZ_CHECK(dump_compact(encode(*reread)) == written, "the request changed on its way:\n{}", written);
  FUZZ_CHECK(reread->temperature == request->temperature && reread->tools.size() == request->tools.size());
  for (size_t i = 0; i < request->tools.size(); ++i) {
    // The parameters are also compared as decoded values, not only through their written text.
    FUZZ_CHECK(reread->tools[i].parameters == request->tools[i].parameters);
  }
  return 0;
}
