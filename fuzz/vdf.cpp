// Steam's KeyValues files: the tokenizer and every lookup take any text;
// a Steam id found is an individual account's id in decimal, and the two
// number readers agree.
#include "fuzz/fuzz.h"
#include "launcher/game/vdf.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  (void)game::vdf_tokens(text);
  (void)game::parse_library_folders(text);
  (void)game::vdf_value(text, {"Registry", "HKCU", "Software", "Valve", "Steam", "ActiveProcess", "ActiveUser"});
  (void)game::vdf_value(text, {});
  if (auto id = game::most_recent_steam_id(text)) {
    auto n = game::parse_decimal_u64(*id);
    fuzz::require(n.has_value(), "a Steam id is a decimal number");
    fuzz::require(*n >= 76561197960265728ull, "a Steam id is an individual account's");
  }
  auto wide = game::parse_decimal_u64(text);
  auto narrow = game::parse_decimal_u32(text);
  fuzz::require(!narrow || (wide && *wide == *narrow), "a 32-bit number reads the same in 64 bits");
  fuzz::require(narrow || !wide || *wide > 0xFFFFFFFFull, "a 64-bit number that fits reads in 32 bits");
  return 0;
}
