#include "core/json.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace halvern {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users need only the rest.
std::string strip_exception_prefix(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

template <typename Json>
std::string dump_with(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<json> parse_strict(std::string_view text) {
  // nlohmann keeps the last of two equal member names; a record must not, so the parse callback
  // tracks the names of every open object. It also stops a value nested deeper than the limit as
  // soon as the reader opens it: parsing is iterative, but copying, comparing and writing a value
  // recurse once per level, and a few hundred thousand levels overflow any thread's stack.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  struct TooDeep {};
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        if (depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), on_event, true, false);
    if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
    return value;
  } catch (const json::exception& error) {
    return fail(strip_exception_prefix(error.what()));
  } catch (const TooDeep&) {
    return fail(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
  }
}

namespace {

// The compact writer of nlohmann spends most of its time decoding every byte of every string.
// This one copies runs that need no escape whole and writes exactly what nlohmann writes: the same
// escapes (lower-case hex for other control characters, DEL and non-ASCII text left as they are),
// and nlohmann itself for numbers and for any string that is not valid UTF-8 (replaced, not thrown).
template <typename Json>
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : m_out(out) {}

  // Walks the value with a stack of its own instead of recursing, so that a deep value received
  // from outside (a provider's tool arguments are written back as text) cannot exhaust the stack.
  void value(const Json& root) {
    struct Open {
      const Json* container;
      typename Json::const_iterator next;
      bool first = true;
    };
    std::vector<Open> open;
    const Json* current = &root;
    while (current) {
      if (current->is_object() || current->is_array()) {
        m_out.push_back(current->is_object() ? '{' : '[');
        open.push_back({current, current->cbegin()});
      } else if (current->is_string()) {
        string(current->template get_ref<const typename Json::string_t&>());
      } else {
        m_out += dump_with(*current, -1);
      }
      current = nullptr;
      // The next member or item to write, closing every container that has none left.
      while (!open.empty() && !current) {
        Open& top = open.back();
        if (top.next == top.container->cend()) {
          m_out.push_back(top.container->is_object() ? '}' : ']');
          open.pop_back();
          continue;
        }
        if (!top.first) m_out.push_back(',');
        top.first = false;
        if (top.container->is_object()) {
          string(top.next.key());
          m_out.push_back(':');
        }
        current = &*top.next;
        ++top.next;
      }
    }
  }

 private:
  void string(const std::string& text) {
    const size_t start = m_out.size();
    const size_t n = text.size();
    m_out.push_back('"');
    size_t run = 0, i = 0;
    while (i < n) {
      auto c = static_cast<unsigned char>(text[i]);
      if (!kNeedsCare[c]) {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
          // Not UTF-8: nlohmann's replacement rules decide what is written.
          m_out.resize(start);
          m_out += dump_with(Json(text), -1);
          return;
        }
        i += length;
        continue;
      }
      m_out.append(text, run, i - run);
      run = ++i;
      switch (c) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\b': m_out += "\\b"; break;
        case '\f': m_out += "\\f"; break;
        case '\n': m_out += "\\n"; break;
        case '\r': m_out += "\\r"; break;
        case '\t': m_out += "\\t"; break;
        default: m_out += fmt::format("\\u{:04x}", c); break;
      }
    }
    m_out.append(text, run, n - run);
    m_out.push_back('"');
  }

  // Bytes that end a run copied as it is: the quote, the backslash, control characters, and the
  // first byte of a multi-byte character, which is checked.
  static constexpr std::array<bool, 256> kNeedsCare = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
  }();

  std::string& m_out;
};

template <typename Json>
std::string write_compact(const Json& value) {
  std::string out;
  CompactWriter<Json>(out).value(value);
  return out;
}

}  // namespace

std::string dump_compact(const json& value) { return write_compact(value); }
std::string dump_compact(const ordered_json& value) { return write_compact(value); }
std::string dump_indented(const json& value) { return dump_with(value, 2); }
std::string dump_indented(const ordered_json& value) { return dump_with(value, 2); }

ordered_json float32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // fmt prints the shortest text that reads back as the same float; as a double that text
  // prints the same way again, with ".0" added by the writer where it has no fraction.
  std::string shortest = fmt::format("{}", value);
  return std::strtod(shortest.c_str(), nullptr);
}

json float32_widened_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

std::string describe_json_type(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string: return "a string";
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "an unsupported value";
  }
}

RecordReader::RecordReader(const json& value) : m_value(value) {
  if (!value.is_object()) m_error = fmt::format("invalid type: {}, expected a map", describe_json_type(value));
}

void RecordReader::fail_with(std::string message) {
  if (m_error.empty()) m_error = std::move(message);
}

Status RecordReader::finish() const {
  if (!m_error.empty()) return fail(m_error);
  return {};
}

const json* RecordReader::member(std::string_view key, bool required) {
  if (!m_error.empty()) return nullptr;
  auto it = m_value.find(key);
  if (it == m_value.end()) {
    if (required) m_error = fmt::format("missing field `{}`", key);
    return nullptr;
  }
  return &*it;
}

void RecordReader::type_error(std::string_view key, std::string_view expected, const json& found) {
  fail_with(fmt::format("invalid type for `{}`: {}, expected {}", key, describe_json_type(found), expected));
}

std::string RecordReader::required_string(std::string_view key) {
  const json* value = member(key, true);
  if (!value) return {};
  if (!value->is_string()) {
    type_error(key, "a string", *value);
    return {};
  }
  return value->get<std::string>();
}

bool RecordReader::required_bool(std::string_view key) {
  const json* value = member(key, true);
  if (!value) return false;
  if (!value->is_boolean()) {
    type_error(key, "a boolean", *value);
    return false;
  }
  return value->get<bool>();
}

namespace {
// A JSON number as a 32-bit float. One beyond the float range becomes the largest float of its
// sign: the plain conversion is undefined there, and the infinity it gives in practice would be
// written back as null, which no reader takes.
float as_f32(const json& value) {
  constexpr double largest = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(value.get<double>(), -largest, largest));
}

std::optional<uint32_t> as_u32(const json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    if (n >= 0 && n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}
}  // namespace

uint32_t RecordReader::required_u32(std::string_view key) {
  const json* value = member(key, true);
  if (!value) return 0;
  auto n = as_u32(*value);
  if (!n) {
    type_error(key, "an integer from 0 to 4294967295", *value);
    return 0;
  }
  return *n;
}

float RecordReader::required_f32(std::string_view key) {
  const json* value = member(key, true);
  if (!value) return 0;
  if (!value->is_number()) {
    type_error(key, "a number", *value);
    return 0;
  }
  return as_f32(*value);
}

std::vector<std::string> RecordReader::required_string_array(std::string_view key) {
  const json* value = member(key, true);
  std::vector<std::string> out;
  if (!value) return out;
  if (!value->is_array()) {
    type_error(key, "a sequence of strings", *value);
    return out;
  }
  for (const auto& item : *value) {
    if (!item.is_string()) {
      type_error(key, "a sequence of strings", item);
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

const json& RecordReader::required_value(std::string_view key) {
  static const json null_value;
  const json* value = member(key, true);
  return value ? *value : null_value;
}

const json& RecordReader::required_array(std::string_view key) {
  static const json empty_array = json::array();
  const json* value = member(key, true);
  if (!value) return empty_array;
  if (!value->is_array()) {
    type_error(key, "a sequence", *value);
    return empty_array;
  }
  return *value;
}

std::optional<std::string> RecordReader::nullable_string(std::string_view key) {
  const json* value = member(key, false);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    type_error(key, "a string or null", *value);
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<std::string> RecordReader::optional_string(std::string_view key) {
  const json* value = member(key, false);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    type_error(key, "a string", *value);
    return std::nullopt;
  }
  return value->get<std::string>();
}

bool RecordReader::optional_bool(std::string_view key, bool fallback) {
  const json* value = member(key, false);
  if (!value) return fallback;
  if (!value->is_boolean()) {
    type_error(key, "a boolean", *value);
    return fallback;
  }
  return value->get<bool>();
}

uint32_t RecordReader::optional_u32(std::string_view key, uint32_t fallback) {
  const json* value = member(key, false);
  if (!value) return fallback;
  auto n = as_u32(*value);
  if (!n) {
    type_error(key, "an integer from 0 to 4294967295", *value);
    return fallback;
  }
  return *n;
}

float RecordReader::optional_f32(std::string_view key, float fallback) {
  const json* value = member(key, false);
  if (!value) return fallback;
  if (!value->is_number()) {
    type_error(key, "a number", *value);
    return fallback;
  }
  return as_f32(*value);
}

const json* RecordReader::optional_array(std::string_view key) {
  const json* value = member(key, false);
  if (!value) return nullptr;
  if (!value->is_array()) {
    type_error(key, "a sequence", *value);
    return nullptr;
  }
  return value;
}

}  // namespace halvern
