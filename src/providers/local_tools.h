#pragma once

// The text protocol that holds a self-hosted model to tool calls without structured tool support:
// a GBNF grammar sent with the request allows either "<tool_call>{...}</tool_call>" or
// "<answer>..." as the whole output, and `LocalToolParser` reads the streamed text back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/chat.h"

namespace halvern {

// The grammar for the offered tools (not empty): a fixed template whose tool-name rule lists each
// name as a JSON string literal, escaped for GBNF, joined with " | ". Ends with a line feed.
std::string build_tool_grammar(const std::vector<ToolSpec>& tools);

struct LocalToolCall {
  std::string name;
  std::string arguments;  // JSON text
};

// Reads {"name": ..., "arguments": ...} (white space around it allowed). Nothing when the text is
// not JSON or has no non-empty "name" string. The arguments text is a string member as it stands,
// any other value as compact JSON with sorted members, "{}" when the member is absent.
std::optional<LocalToolCall> parse_local_tool_call(std::string_view text);

// Decides, from the first bytes of the model's output, whether it is a tool call, an answer or
// plain text, and turns what follows into events. One parser per exchange; not thread-safe.
class LocalToolParser {
 public:
  // `text_done`: "</answer>" was seen in an answer or plain text; nothing after it is shown.
  enum class Mode { undecided, answer, in_tool_call, tool_done, plain, text_done };

  // Takes one non-empty content piece; returns at most one event ("delta", "tool_call" or "error").
  // A piece's ending that could still become "</answer>" is held back until the next piece shows
  // whether it does, so the tag never reaches the page however the output is split.
  std::vector<ChatEvent> feed(std::string_view piece);
  // At the end of the output: at most one "delta" (text still held back), then, for a tool call
  // whose closing tag never came, one "tool_call" when its JSON is complete, otherwise one "error":
  // the token limit's when `cut_at_limit` (the provider stopped the output there), else the
  // refusal of invalid arguments.
  std::vector<ChatEvent> finish(bool cut_at_limit = false);

  Mode mode() const { return m_mode; }

 private:
  Mode m_mode = Mode::undecided;
  std::string m_pending;
  std::string m_tool_text;
};

inline constexpr std::string_view kInvalidToolCallMessage =
    "The model started a tool call but the arguments were not valid JSON. Nothing was run.";

}  // namespace halvern
