// The tool argument readers, on any arguments text. A member reads as a string exactly when the
// arguments are an object holding a string under that name, and the arguments written back
// compactly (as a stored tool call keeps them) read the same.

#include "core/json.h"
#include "fuzz_support.h"
#include "tools/tool_args.h"

namespace {

using namespace halvern;

constexpr std::string_view kNames[] = {"path", "content", "glob", "pattern", "program", "url", "query", ""};

void check_members(const json& arguments, const json& again) {
  for (std::string_view name : kNames) {
    auto required = required_string_arg(arguments, name);
    auto optional = optional_string_arg(arguments, name);
    bool present = arguments.is_object() && arguments.contains(name) && arguments[std::string(name)].is_string();
    FUZZ_CHECK(required.has_value() == present && optional.has_value() == present, "member `{}`", name);
    if (present) {
      FUZZ_CHECK(*required == arguments[std::string(name)].get<std::string>() && *optional == *required);
    } else {
      FUZZ_CHECK(required.error() == fmt::format("missing required argument: {}", name));
    }
    auto required_again = required_string_arg(again, name);
    FUZZ_CHECK(required_again.has_value() == present && (!present || *required_again == *required),
               "member `{}` reads differently after writing", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto arguments = parse_strict(fuzz::as_text(data, size));
  if (!arguments) return 0;
  auto again = parse_strict(dump_compact(*arguments));
  FUZZ_CHECK(again.has_value() && *again == *arguments, "the arguments do not read back");
  check_members(*arguments, *again);
  auto root = require_project_root(arguments->is_string() ? std::optional(arguments->get<std::string>()) : std::nullopt);
  FUZZ_CHECK(root.has_value() == arguments->is_string());
  return 0;
}
