// The settings reader, on any file text. A text that reads, written back as the store writes it
// and read again, is the same record; writing that record again gives the same text.

#include "core/json.h"
#include "fuzz_support.h"
#include "store/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  auto parsed = parse_strict(fuzz::as_text(data, size));
  if (!parsed) return 0;
  auto settings = decode_settings(*parsed);
  if (!settings) return 0;

  std::string written = dump_indented(encode_settings(*settings));
  auto reparsed = parse_strict(written);
  FUZZ_CHECK(reparsed.has_value(), "the written text does not parse: {}", reparsed.error());
  auto reread = decode_settings(*reparsed);
  FUZZ_CHECK(reread.has_value(), "the written text does not read: {}\n{}", reread.error(), written);
  FUZZ_CHECK(*reread == *settings, "the record changed on its way through the file:\n{}", written);
  FUZZ_CHECK(dump_indented(encode_settings(*reread)) == written);
  return 0;
}
