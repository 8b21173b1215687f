#pragma once

// What the fuzz targets share: a check that stops the run with a message (libFuzzer keeps the
// input that made it fail), and the cutting of one input into control bytes and pieces.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace halvern::fuzz {

// The name of the corpus file being run, set by the corpus runner; libFuzzer names it itself.
inline const char* current_input = nullptr;

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  if (current_input) std::fprintf(stderr, "  input: %s\n", current_input);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Takes the first byte of `input` as a control value (0 when there is none).
inline uint8_t take_byte(std::string_view& input) {
  if (input.empty()) return 0;
  auto byte = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  return byte;
}

// `text` in non-empty pieces whose lengths follow from `seed`: small seeds give pieces of a few
// bytes, larger ones pieces of up to about 260 bytes, so both many cut points and whole events
// inside one piece are tried.
inline std::vector<std::string_view> cut_pieces(std::string_view text, uint8_t seed) {
  std::vector<std::string_view> pieces;
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1u);
  const uint64_t longest = 1u + seed;
  while (!text.empty()) {
    // splitmix64
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    size_t length = static_cast<size_t>(1 + z % longest);
    if (length > text.size()) length = text.size();
    pieces.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return pieces;
}

// `text` one byte per piece.
inline std::vector<std::string_view> single_bytes(std::string_view text) {
  std::vector<std::string_view> pieces;
  pieces.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) pieces.push_back(text.substr(i, 1));
  return pieces;
}

}  // namespace halvern::fuzz

// Stops the run when `condition` is false, printing it and the formatted detail.
#define FUZZ_CHECK(condition, ...)                                                                   \
  do {                                                                                               \
    if (!(condition)) ::halvern::fuzz::check_failed(#condition, __FILE__, __LINE__, fmt::format("" __VA_ARGS__)); \
  } while (false)
