/*
 * Reads one conversation file in a single forward pass over the text, filling a Conversation
 * directly with no intermediate JSON tree. Reader keeps a cursor and an end pointer;
 * `conversation`, `message` and `tool_call` each pass a per-key lambda to `object`, which calls it
 * once for each member after reading the key and colon. `array` likewise calls a per-element
 * lambda. Every routine returns false at the first byte it does not expect and never backs up, so
 * one false answer leaves the whole text to the strict reader.
 */
#include "store/conversation_fast_reader.h"

#include "core/text.h"

#include <array>
#include <cstdint>

namespace halvern {

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and
// the start of a multi-byte character (checked by the UTF-8 rules below).
constexpr std::array<bool, 256> kStringSpecial = [] {
  std::array<bool, 256> table{};
  // Bytes 0x00–0x1F and 0x80–0xFF are marked along with '"' and '\\'; for example 'a' (0x61) is
  // not marked, so it stays inside a plain run.
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return table;
}();

// Holds raw pointers into the caller's text, so the text must outlive the Reader; the cursor only
// moves forward.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  bool conversation(Conversation& out) {
    // One bit per member, so `seen == 63` means all six members were read exactly once.
    enum : unsigned { kId = 1, kTitle = 2, kProvider = 4, kModel = 8, kUpdatedAt = 16, kMessages = 32 };
    unsigned seen = 0;
    bool ok = object([&](std::string_view key) {
      auto once = [&](unsigned bit) {
        if (seen & bit) return false;  // a duplicated member: the strict reader names it
        seen |= bit;
        return true;
      };
      if (key == "id") return once(kId) && string(out.id);
      if (key == "title") return once(kTitle) && string(out.title);
      if (key == "provider") return once(kProvider) && string(out.provider);
      if (key == "model") return once(kModel) && string(out.model);
      if (key == "updated_at") return once(kUpdatedAt) && string(out.updated_at);
      if (key == "messages") {
        return once(kMessages) && array([&] {
          out.messages.emplace_back();
          return message(out.messages.back());
        });
      }
      // Any other key makes the whole read fail, which hands the file to the strict reader.
      return false;
    });
    // After the closing brace, trailing whitespace is allowed but any other byte fails the read.
    return ok && seen == 63 && at_end();
  }

 private:
  bool message(StoredMessage& out) {
    enum : unsigned { kRole = 1, kContent = 2, kThinking = 4, kToolCalls = 8, kCreatedAt = 16, kTruncated = 32 };
    unsigned seen = 0;
    bool ok = object([&](std::string_view key) {
      auto once = [&](unsigned bit) {
        if (seen & bit) return false;
        seen |= bit;
        return true;
      };
      if (key == "role") return once(kRole) && string(out.role);
      if (key == "content") return once(kContent) && string(out.content);
      if (key == "thinking") {
        if (!once(kThinking)) return false;
        // A null leaves `thinking` empty, since the message was just default-constructed by
        // `emplace_back`.
        if (literal("null")) return true;
        out.thinking.emplace();
        return string(*out.thinking);
      }
      if (key == "tool_calls") {
        return once(kToolCalls) && array([&] {
          out.tool_calls.emplace_back();
          return tool_call(out.tool_calls.back());
        });
      }
      if (key == "created_at") return once(kCreatedAt) && string(out.created_at);
      if (key == "truncated") {
        if (!once(kTruncated)) return false;
        // For "true" the flag is set and the read succeeds; otherwise the flag stays false and
        // only the literal "false" is accepted.
        out.truncated = literal("true");
        return out.truncated || literal("false");
      }
      return false;
    });
    // Only role and content are required; thinking, tool_calls, created_at and truncated may be
    // absent and keep their defaults.
    return ok && (seen & (kRole | kContent)) == (kRole | kContent);
  }

  bool tool_call(StoredToolCall& out) {
    unsigned seen = 0;
    bool ok = object([&](std::string_view key) {
      auto once = [&](unsigned bit) {
        if (seen & bit) return false;
        seen |= bit;
        return true;
      };
      // Bits 1, 2, 4 and 8 are the required name, arguments, output and ok, checked together as 15
      // below; bit 16, sandbox, is optional.
      if (key == "name") return once(1) && string(out.name);
      if (key == "arguments") return once(2) && string(out.arguments);
      if (key == "output") return once(4) && string(out.output);
      if (key == "ok") {
        if (!once(8)) return false;
        if (literal("true")) {
          out.ok = true;
          return true;
        }
        out.ok = false;
        return literal("false");
      }
      if (key == "sandbox") {
        if (!once(16)) return false;
        std::string text;
        // Only a string sandbox is taken here; a null sandbox fails this read and leaves the file
        // to the strict reader.
        if (!string(text)) return false;
        out.sandbox = std::move(text);
        return true;
      }
      return false;
    });
    return ok && (seen & 15) == 15;
  }

  // `member` reads one member's value after its key and the colon.
  template <typename Member>
  bool object(Member member) {
    skip_space();
    if (!consume('{')) return false;
    skip_space();
    if (consume('}')) return true;
    std::string key;  // member names are short: no allocation
    // A trailing comma fails here, because `string` then meets '}' instead of an opening quote.
    for (;;) {
      skip_space();
      if (!string(key)) return false;
      skip_space();
      if (!consume(':')) return false;
      skip_space();
      if (!member(std::string_view(key))) return false;
      skip_space();
      if (consume(',')) continue;
      return consume('}');
    }
  }

  template <typename Element>
  bool array(Element element) {
    if (!consume('[')) return false;
    skip_space();
    if (consume(']')) return true;
    // Each element reads its own leading whitespace through `object`. After a comma, a ']' fails
    // the element, so a trailing comma is refused.
    for (;;) {
      if (!element()) return false;
      skip_space();
      if (consume(',')) {
        skip_space();
        continue;
      }
      return consume(']');
    }
  }

  bool string(std::string& out) {
    out.clear();
    if (!consume('"')) return false;
    // `run` marks the start of bytes that can be copied unchanged; they are appended in one go at
    // a quote or a backslash. Well-formed multi-byte characters stay inside the run.
    const char* run = m_p;
    for (;;) {
      while (m_p < m_end && !kStringSpecial[static_cast<unsigned char>(*m_p)]) ++m_p;
      // Reaching the end before a closing quote means the string is unterminated.
      if (m_p >= m_end) return false;
      auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        out.append(run, m_p);
        ++m_p;
        return true;
      }
      if (c == '\\') {
        out.append(run, m_p);
        if (!escape(out)) return false;
        run = m_p;
        continue;
      }
      if (c < 0x20) return false;
      size_t length = utf8_sequence_length();
      if (length == 0) return false;
      m_p += length;
    }
  }

  bool escape(std::string& out) {
    ++m_p;  // the backslash
    if (m_p >= m_end) return false;
    char c = *m_p++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      uint32_t low = 0;
      if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
      m_p += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // Accumulates into `code` without clearing it, so callers pass it in as 0. For example, "00e9"
  // gives 233.
  bool hex4(uint32_t& code) {
    if (m_end - m_p < 4) return false;
    for (int i = 0; i < 4; ++i) {
      char c = *m_p++;
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      code = code * 16 + digit;
    }
    return true;
  }

  // Encodes one scalar value in the shortest form. For example, 0xE9 becomes 0xC3 (0xC0 | 3) then
  // 0xA9 (0x80 | 0x29).
  static void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // The length of the well-formed UTF-8 sequence at the cursor, or 0.
  size_t utf8_sequence_length() const {
    return halvern::utf8_sequence_length(std::string_view(m_p, static_cast<size_t>(m_end - m_p)), 0);
  }

  // Does not look at the byte after the word. Text such as "truex" still fails, because the next
  // step expects ',' or '}'.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) return false;
    m_p += word.size();
    return true;
  }

  bool consume(char c) {
    if (m_p < m_end && *m_p == c) {
      ++m_p;
      return true;
    }
    return false;
  }

  // Exactly the four JSON whitespace bytes; anything else, such as a form feed, stops the skip.
  void skip_space() {
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
  }

  bool at_end() {
    skip_space();
    return m_p == m_end;
  }

  const char* m_p;
  const char* m_end;
};

}  // namespace

// On failure the partly filled conversation is thrown away; nothing of it reaches the caller.
std::optional<Conversation> read_conversation_fast(std::string_view text) {
  Conversation conversation;
  Reader reader(text);
  if (!reader.conversation(conversation)) return std::nullopt;
  return conversation;
}

}  // namespace halvern
