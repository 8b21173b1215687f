// The strict JSON reader and the compact writer, on any text. The strict reader reads what
// nlohmann's reader reads and refuses it only for a duplicated member or for nesting past its
// limit; the compact writer writes exactly what nlohmann writes, for read values and for strings
// of any bytes; what it writes reads back as the same value.

#include "core/json.h"
#include "fuzz_support.h"

namespace {

using namespace halvern;

template <typename Json>
std::string nlohmann_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);

  // Strings of any bytes, as keys and as values: invalid UTF-8 is replaced the way nlohmann does.
  json strings = {{std::string(text), std::string(text)}};
  FUZZ_CHECK(dump_compact(strings) == nlohmann_compact(strings), "a string of raw bytes is written differently");

  auto strict = parse_strict(text);
  json plain = json::parse(text.begin(), text.end(), nullptr, false);
  if (!strict) {
    if (!plain.is_discarded()) {
      FUZZ_CHECK(strict.error().starts_with("duplicate field `") || strict.error() == "JSON nested deeper than 512 levels",
                 "refused a text nlohmann reads: {}", strict.error());
    }
    return 0;
  }
  FUZZ_CHECK(!plain.is_discarded() && plain == *strict, "the strict reader read a text nlohmann refuses or reads differently");

  std::string written = dump_compact(*strict);
  FUZZ_CHECK(written == nlohmann_compact(*strict), "dump_compact differs from nlohmann:\n{}\n{}", written,
             nlohmann_compact(*strict));
  ordered_json ordered = ordered_json::parse(text.begin(), text.end());
  FUZZ_CHECK(dump_compact(ordered) == nlohmann_compact(ordered));
  auto again = parse_strict(written);
  FUZZ_CHECK(again.has_value() && *again == *strict, "the written text does not read back as the same value");
  FUZZ_CHECK(parse_strict(dump_indented(*strict)) == *strict);
  return 0;
}
