// Steam's KeyValues text files ("libraryfolders.vdf", "loginusers.vdf",
// "registry.vdf"): a forgiving tokenizer and the few lookups the launcher
// makes in them. Malformed text is read as far as it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::game {

struct VdfToken {
  enum class Kind { open, close, string };
  Kind kind;
  std::string text;  // the string's text (empty for braces)
  bool operator==(const VdfToken&) const = default;
};

// Quoted strings and braces; everything else outside a string (white space,
// bare words, comments, conditions) is skipped. A backslash takes the next
// character literally; a string left open runs to the end of the text.
std::vector<VdfToken> vdf_tokens(std::string_view text);

// One library entry of "libraryfolders.vdf".
struct LibraryFolder {
  std::string path;
  std::vector<std::uint32_t> apps;
  bool operator==(const LibraryFolder&) const = default;
};
std::vector<LibraryFolder> parse_library_folders(std::string_view text);

// The Steam id of the account marked "MostRecent" in "loginusers.vdf", else
// of the first account with a valid id; ids below the first individual
// account's are never taken.
std::optional<std::string> most_recent_steam_id(std::string_view text);

// The value at a path of block names ending in a key, block and key names
// compared without regard to ASCII case; the first occurrence wins.
std::optional<std::string> vdf_value(std::string_view text, const std::vector<std::string_view>& path);

// A decimal number as Steam's files write it: an optional "+", then digits,
// within the type's range.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);
std::optional<std::uint32_t> parse_decimal_u32(std::string_view s);

}  // namespace tavro::game
