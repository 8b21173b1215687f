#pragma once

#include <expected>
#include <string>
#include <utility>

namespace halvern {

// Every fallible operation returns a value or the exact message the user (or the model) reads.
template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace halvern

// Evaluates a Result expression; on failure returns its message from the enclosing function,
// otherwise moves the value into `lhs`.
#define HALVERN_CONCAT_INNER(a, b) a##b
#define HALVERN_CONCAT(a, b) HALVERN_CONCAT_INNER(a, b)
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(HALVERN_CONCAT(result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define RETURN_IF_ERROR(expr)                                         \
  do {                                                                \
    if (auto status_ = (expr); !status_) return std::unexpected(std::move(status_).error()); \
  } while (false)
