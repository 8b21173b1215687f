#pragma once

// Lenient lookups in the JSON payloads that providers stream: a member that is missing or of
// another type reads as null or nothing, never as an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace halvern {

// The member `key` of `object`, or null when `object` is not an object or has no such member.
inline const json& member_or_null(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// An integer of JSON that is not negative; nothing for anything else (1.0 included).
inline std::optional<uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// The text of a JSON string, or nothing.
inline const std::string* string_or_null(const json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

}  // namespace halvern
