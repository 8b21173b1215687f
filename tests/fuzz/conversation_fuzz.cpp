// The conversation readers, on any file text. The fast reader never accepts a text that the strict
// reader refuses, nor reads one differently; `parse_conversation` answers what the strict reader
// answers. A conversation that reads, written back as the store writes it, is read by the fast
// reader and by the strict one as the same record.

#include "core/json.h"
#include "fuzz_support.h"
#include "store/conversation_fast_reader.h"
#include "store/conversations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  std::string_view text = fuzz::as_text(data, size);

  Result<Conversation> strict = [&]() -> Result<Conversation> {
    ASSIGN_OR_RETURN(json value, parse_strict(text));
    return decode_conversation(value);
  }();
  std::optional<Conversation> fast = read_conversation_fast(text);
  if (fast) {
    FUZZ_CHECK(strict.has_value(), "the fast reader accepted a text the strict reader refuses: {}", strict.error());
    FUZZ_CHECK(*fast == *strict, "the fast reader read the text differently");
  }
  Result<Conversation> parsed = parse_conversation(text);
  FUZZ_CHECK(parsed.has_value() == strict.has_value());
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == strict.error(), "parse_conversation said {}, the strict reader {}", parsed.error(),
               strict.error());
    return 0;
  }
  FUZZ_CHECK(*parsed == *strict);

  // As save_conversation writes it: strict about UTF-8, which every read text is.
  std::string written = encode_conversation(*parsed).dump(2);
  auto fast_again = read_conversation_fast(written);
  FUZZ_CHECK(fast_again.has_value(), "the fast reader does not read a file as the store writes it:\n{}", written);
  FUZZ_CHECK(*fast_again == *parsed, "the record changed on its way through the file");
  auto value = parse_strict(written);
  FUZZ_CHECK(value.has_value());
  auto strict_again = decode_conversation(*value);
  FUZZ_CHECK(strict_again.has_value() && *strict_again == *parsed);

  // The listing encodes moved records exactly as copied ones.
  std::vector<Conversation> listing{*parsed, *parsed};
  std::string copied = dump_compact(encode_conversations(listing));
  FUZZ_CHECK(dump_compact(encode_conversations(std::move(listing))) == copied);
  return 0;
}
