#include "providers/local_tools.h"

#include <algorithm>

#include "core/text.h"
#include "core/uuid.h"

namespace halvern {

namespace {

constexpr std::string_view kToolOpen = "<tool_call>";
constexpr std::string_view kToolClose = "</tool_call>";
constexpr std::string_view kAnswerOpen = "<answer>";
constexpr std::string_view kAnswerClose = "</answer>";

// The grammar around the tool-name alternatives; rule names are padded to twelve characters. It
// admits exactly the JSON that the reader takes: white space wherever JSON allows it, the two
// members in either order, and no raw control characters in strings (only their escapes).
constexpr std::string_view kGrammarHead = R"GBNF(root        ::= tool | answer

tool        ::= "<tool_call>" ws tool-object ws "</tool_call>"
answer      ::= "<answer>" .+

tool-object ::= "{" ws ( name-member ws "," ws args-member | args-member ws "," ws name-member ) ws "}"
name-member ::= "\"name\"" ws ":" ws tool-name
args-member ::= "\"arguments\"" ws ":" ws object
tool-name   ::= )GBNF";
constexpr std::string_view kGrammarTail = R"GBNF(

object      ::= "{" ws ( pair ( ws "," ws pair )* )? ws "}"
pair        ::= string ws ":" ws value
value       ::= object | array | string | number | boolean | null
array       ::= "[" ws ( value ( ws "," ws value )* )? ws "]"
string      ::= "\"" chars "\""
chars       ::= ( [^"\\\x00-\x1F] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F]{4} ) )*
number      ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )?
boolean     ::= "true" | "false"
null        ::= "null"
ws          ::= [ \t\n\r]*
)GBNF";

// A tool name as a GBNF literal matching the name inside JSON quotes: "\"name\"".
std::string grammar_literal(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return "\"\\\"" + escaped + "\\\"\"";
}

bool is_proper_prefix(std::string_view text, std::string_view tag) {
  return text.size() < tag.size() && tag.starts_with(text);
}

// The length of the longest ending of `text` that is a proper beginning of `tag`. Tags are ASCII,
// so such an ending always starts on a character boundary.
size_t tag_start_at_end(std::string_view text, std::string_view tag) {
  for (size_t length = std::min(text.size(), tag.size() - 1); length > 0; --length) {
    if (text.substr(text.size() - length) == tag.substr(0, length)) return length;
  }
  return 0;
}

ChatEvent tool_call_event(LocalToolCall call) {
  return ChatEvent::tool_call("call_" + new_uuid_v4(), std::move(call.name), std::move(call.arguments));
}

}  // namespace

std::string build_tool_grammar(const std::vector<ToolSpec>& tools) {
  std::string grammar(kGrammarHead);
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) grammar += " | ";
    grammar += grammar_literal(tools[i].name);
  }
  grammar += kGrammarTail;
  return grammar;
}

std::optional<LocalToolCall> parse_local_tool_call(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  json parsed = json::parse(trimmed.begin(), trimmed.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto name = parsed.find("name");
  if (name == parsed.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  LocalToolCall call;
  call.name = name->get<std::string>();
  auto arguments = parsed.find("arguments");
  if (arguments == parsed.end()) {
    call.arguments = "{}";
  } else if (arguments->is_string()) {
    call.arguments = arguments->get<std::string>();
  } else {
    call.arguments = dump_compact(*arguments);
  }
  return call;
}

std::vector<ChatEvent> LocalToolParser::feed(std::string_view piece) {
  std::vector<ChatEvent> events;
  m_pending.append(piece);
  if (m_mode == Mode::undecided) {
    // The raw text decides: white space before a tag makes the output plain.
    if (m_pending.starts_with(kToolOpen)) {
      m_pending.erase(0, kToolOpen.size());
      m_mode = Mode::in_tool_call;
    } else if (m_pending.starts_with(kAnswerOpen)) {
      m_pending.erase(0, kAnswerOpen.size());
      m_mode = Mode::answer;
    } else if (is_proper_prefix(m_pending, kToolOpen) || is_proper_prefix(m_pending, kAnswerOpen)) {
      return events;
    } else {
      m_mode = Mode::plain;
    }
  }
  switch (m_mode) {
    case Mode::undecided:
      break;
    case Mode::answer:
    case Mode::plain: {
      std::string text;
      if (size_t close = m_pending.find(kAnswerClose); close != std::string::npos) {
        text = m_pending.substr(0, close);
        m_pending.clear();
        m_mode = Mode::text_done;
      } else {
        size_t keep = tag_start_at_end(m_pending, kAnswerClose);
        text = m_pending.substr(0, m_pending.size() - keep);
        m_pending.erase(0, m_pending.size() - keep);
      }
      if (!text.empty()) events.push_back(ChatEvent::delta(std::move(text)));
      break;
    }
    case Mode::in_tool_call: {
      if (size_t close = m_pending.find(kToolClose); close != std::string::npos) {
        m_tool_text.append(m_pending, 0, close);
        m_pending.clear();
        m_mode = Mode::tool_done;
        if (auto call = parse_local_tool_call(m_tool_text)) {
          events.push_back(tool_call_event(std::move(*call)));
        } else {
          events.push_back(ChatEvent::error(std::string(kInvalidToolCallMessage)));
        }
        break;
      }
      // Hold back an ending that may be the start of the closing tag.
      size_t keep = tag_start_at_end(m_pending, kToolClose);
      m_tool_text.append(m_pending, 0, m_pending.size() - keep);
      m_pending.erase(0, m_pending.size() - keep);
      break;
    }
    case Mode::tool_done:
    case Mode::text_done:
      // Whatever the model writes after a finished tool call or answer is dropped.
      m_pending.clear();
      break;
  }
  return events;
}

std::vector<ChatEvent> LocalToolParser::finish(bool cut_at_limit) {
  std::vector<ChatEvent> events;
  std::string leftover;
  if (!m_pending.empty()) {
    if (m_mode == Mode::in_tool_call) {
      m_tool_text += m_pending;
    } else if (m_mode != Mode::tool_done && m_mode != Mode::text_done) {
      leftover = m_pending;
    }
    m_pending.clear();
  }
  if (!leftover.empty()) events.push_back(ChatEvent::delta(std::move(leftover)));
  if (m_mode == Mode::in_tool_call) {
    // A call the output left open is run only when its JSON is whole; otherwise the user learns
    // why nothing happened instead of seeing an empty answer.
    if (auto call = parse_local_tool_call(m_tool_text)) {
      events.push_back(tool_call_event(std::move(*call)));
    } else {
      events.push_back(ChatEvent::error(std::string(cut_at_limit ? kTokenLimitToolCallMessage : kInvalidToolCallMessage)));
    }
    m_mode = Mode::tool_done;
  }
  return events;
}

}  // namespace halvern
