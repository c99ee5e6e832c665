// The strict JSON reader: any text, any nesting cap. What it accepts is
// written back by the writer and reads again to the same value.
#include "common/json/record.h"
#include "fuzz/fuzz.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto value = json::parse(text);
  (void)json::parse(text, 4);
  if (!value) return 0;
  (void)value->describe();
  auto written = json::dump_compact(json::free_form(*value));
  fuzz::require(written.ok(), "an accepted document can be written");
  auto again = json::parse(*written);
  fuzz::require(again.ok(), "the written form reads back");
  auto rewritten = json::dump_compact(json::free_form(*again));
  fuzz::require(rewritten.ok() && *rewritten == *written, "reading the written form changes nothing");
  return 0;
}
