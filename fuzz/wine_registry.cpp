// The registry files of Arma 3's Wine prefix, where the TeamSpeak installer
// leaves its folder. The input is read as a whole file for the keys the
// launcher looks up: a value found is UTF-8 without trailing NULs, found
// whatever the letter case of the key asked for, and the folder it names
// stays inside the prefix's drive. The input is also taken as a value that
// Wine writes both as an escaped string and as hex bytes: both read back.
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/text/text.h"
#include "common/text/unicode.h"
#include "fuzz/fuzz.h"
#include "launcher/teamspeak/discovery.h"
#include "launcher/teamspeak/wine_registry.h"

using namespace tavro;
using namespace tavro::teamspeak;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeys[] = {"Software\\TeamSpeak 3 Client", "SOFTWARE\\WOW6432Node\\TeamSpeak 3 Client"};
constexpr std::string_view kHeader = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n";
constexpr std::string_view kKeyLine = "[Software\\\\TeamSpeak 3 Client] 1700000000\n#time=1d9a0b0c0d0e0f0\n";

// A value as Wine writes it between double quotes: control characters, the
// quote and the backslash escaped, everything else as its UTF-8 bytes.
std::string escaped(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%04x", c);  // four digits: never runs into the next character
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The same value as REG_SZ bytes: UTF-16LE with its closing NUL, in lines of
// hex pairs continued by a backslash.
std::string hex_data(std::string_view value) {
  std::u16string units;
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = text::next_code_point(value, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units += static_cast<char16_t>(0xD800 + (cp >> 10));
      units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  units += u'\0';
  std::string out = "hex(1):";
  int on_line = 0;
  for (char16_t u : units) {
    for (unsigned byte : {u & 0xFFu, static_cast<unsigned>(u) >> 8u}) {
      char pair[4];
      std::snprintf(pair, sizeof pair, "%02x", byte);
      if (on_line > 0) out += ',';
      if (on_line == 24) {
        out += "\\\n  ";
        on_line = 0;
      }
      out += pair;
      ++on_line;
    }
  }
  return out;
}

void check_file(std::string_view text) {
  for (const char* key : kKeys) {
    auto value = wine_registry_default(text, key);
    fuzz::require(wine_registry_default(text, text::unicode_lower(key)) == value,
                  "a key is found whatever its letter case");
    if (!value) continue;
    fuzz::require(text::is_utf8(*value), "a value is UTF-8");
    fuzz::require(value->empty() || value->back() != '\0', "a value has no trailing NUL");
    // As the discovery takes it: a folder of the prefix's C: drive.
    if (value->find('\0') != std::string::npos) continue;
    const fs::path drive = "/nonexistent-tavro-prefix/drive_c";
    if (auto folder = unix_path_in_prefix("/nonexistent-tavro-prefix", *value)) {
      auto relative = folder->lexically_relative(drive);
      fuzz::require(!relative.empty() && *relative.begin() != "..", "a registry folder stays on its drive");
    }
  }
}

void check_value(std::string_view value) {
  if (!text::is_utf8(value)) return;
  while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
  for (const std::string& data : {"\"" + escaped(value) + "\"", "str(2):\"" + escaped(value) + "\"", hex_data(value)}) {
    const std::string file = std::string(kHeader) + std::string(kKeyLine) + "\"Other\"=dword:00000001\n@=" + data + "\n";
    auto read = wine_registry_default(file, kKeys[0]);
    fuzz::require(read.has_value() && *read == value, "a value Wine wrote reads back the same");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_file(text);
  check_value(text);
  return 0;
}
