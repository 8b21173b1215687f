#pragma once

// JSON as the back end reads and writes it.
//
// Reading is strict: a duplicated member, trailing text or invalid UTF-8 makes a text invalid,
// and records are decoded member by member with a message that names the member at fault.
// Writing: compact for results and events, the indented file style for files, records in
// declaration order (`ordered_json`), free-form values with sorted members (`json`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvern {

using json = nlohmann::json;                 // free-form values: members sorted by name
using ordered_json = nlohmann::ordered_json;  // records: members in declaration order

// The deepest nesting of arrays and objects that `parse_strict` accepts: a value of this depth
// can be copied, compared and written by code that recurses once per level.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses one JSON value; only white space may follow it. Members are sorted by name.
// Fails with the reader's description ("duplicate field `x`", "parse error at line 1, ...",
// "JSON nested deeper than 512 levels").
Result<json> parse_strict(std::string_view text);

// Compact text with no white space; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);

// The indented file style: two spaces per level, ": " after keys, "[]" for an empty array,
// no newline at the end.
std::string dump_indented(const json& value);
std::string dump_indented(const ordered_json& value);

// A 32-bit float as JSON: its shortest decimal form that reads back as the same float
// (0.7f -> 0.7, 1.0f -> 1.0), or null when it is not finite.
ordered_json float32_json(float value);

// A 32-bit float widened to 64 bits as providers receive it (0.7f -> 0.699999988079071).
json float32_widened_json(float value);

// Describes a value's JSON type the way decoding messages name it ("a string", "null", ...).
std::string describe_json_type(const json& value);

// Decodes the members of one JSON object into a record. Each accessor checks one member;
// the first problem is kept and reported by `finish()`, later accessors then do nothing.
class RecordReader {
 public:
  explicit RecordReader(const json& value);

  std::string required_string(std::string_view key);
  bool required_bool(std::string_view key);
  uint32_t required_u32(std::string_view key);
  float required_f32(std::string_view key);
  std::vector<std::string> required_string_array(std::string_view key);
  const json& required_value(std::string_view key);
  const json& required_array(std::string_view key);

  // Absent reads as the fallback; a null is refused unless the member allows it.
  std::optional<std::string> nullable_string(std::string_view key);
  bool optional_bool(std::string_view key, bool fallback);
  uint32_t optional_u32(std::string_view key, uint32_t fallback);
  float optional_f32(std::string_view key, float fallback);
  std::optional<std::string> optional_string(std::string_view key);
  const json* optional_array(std::string_view key);

  // Records a problem found by the caller (for nested records).
  void fail_with(std::string message);
  bool ok() const { return m_error.empty(); }
  Status finish() const;

 private:
  const json* member(std::string_view key, bool required);
  void type_error(std::string_view key, std::string_view expected, const json& found);

  const json& m_value;
  std::string m_error;
};

// How `decode_each` words the failure of one element for the record that holds the array.
enum class ElementFailure {
  as_is,           // the element's own message, unchanged
  named_by_index,  // the element's message after "`{key}`[{index}]: "
};

// Decodes each element of `array` with `decode`, a function from `const json&` to `Result<T>`;
// a null `array` reads as empty. Does nothing once `reader` holds a problem. The first element
// that fails becomes the reader's problem, worded as `failure` says, and the result is then empty.
template <typename Decode>
auto decode_each(RecordReader& reader, const json* array, Decode decode, ElementFailure failure,
                 std::string_view key = {}) {
  using T = typename std::invoke_result_t<Decode, const json&>::value_type;
  std::vector<T> out;
  if (!array || !reader.ok()) return out;
  out.reserve(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    auto decoded = decode((*array)[i]);
    if (!decoded) {
      std::string message = std::move(decoded).error();
      if (failure == ElementFailure::named_by_index) {
        message = "`" + std::string(key) + "`[" + std::to_string(i) + "]: " + message;
      }
      reader.fail_with(std::move(message));
      return std::vector<T>{};
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace halvern
