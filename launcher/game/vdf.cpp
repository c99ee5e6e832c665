/*
 * Turns Steam's KeyValues text into a flat list of strings and braces and looks up values in it.
 * No tree is built: each lookup walks the tokens and tracks which blocks it is inside, either as a
 * stack of names or as a depth. What follows a string shows whether it names a block or is a key
 * with a value.
 */
#include "launcher/game/vdf.h"

#include <algorithm>
#include <limits>

#include "common/text/text.h"

namespace tavro::game {

namespace {

bool ascii_ci_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// The lowest id of an individual Steam account; lower numbers in
// "loginusers.vdf" are not accounts.
constexpr std::uint64_t kLowestSteamId = 76561197960265729ULL;

}  // namespace

std::vector<VdfToken> vdf_tokens(std::string_view s) {
  std::vector<VdfToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '{') {
      out.push_back({VdfToken::Kind::open, {}});
    } else if (c == '}') {
      out.push_back({VdfToken::Kind::close, {}});
    } else if (c == '"') {
      // Byte-wise is enough: UTF-8 continuation bytes never look like '"'
      // or '\\', so an escaped multi-byte character is copied whole.
      std::string str;
      while (i < s.size() && s[i] != '"') {
        // The backslash is dropped and the character after it taken as it is, so an escaped quote
        // doesn't end the string. A backslash at the very end of the text has nothing to take.
        if (s[i] == '\\') {
          ++i;
          if (i == s.size()) break;
        }
        str += s[i++];
      }
      if (i < s.size()) ++i;  // the closing quote
      out.push_back({VdfToken::Kind::string, std::move(str)});
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Checked before multiplying, as unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 the digit 5 still fits, giving the largest value, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view s) {
  auto n = parse_decimal_u64(s);
  // 4294967296 is refused here; the cast alone would make it 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::vector<LibraryFolder> parse_library_folders(std::string_view text) {
  std::vector<LibraryFolder> out;
  // The stack's size tells the level: 1 inside the outer block, 2 inside a library entry, 3 inside
  // its apps block. pending holds a key whose value or block hasn't come yet.
  std::vector<std::string> stack;
  std::optional<std::string> pending;
  std::optional<std::string> path;
  std::vector<std::uint32_t> apps;
  for (auto& t : vdf_tokens(text)) {
    switch (t.kind) {
      case VdfToken::Kind::open:
        stack.push_back(pending.value_or(""));
        pending.reset();
        break;
      case VdfToken::Kind::close:
        if (stack.empty()) break;
        stack.pop_back();
        // Back at size 1, a library entry has just ended. Without a path it is dropped, and its
        // apps are cleared so they don't pass to the next entry.
        if (stack.size() == 1) {
          if (path) out.push_back({std::move(*path), std::move(apps)});
          path.reset();
          apps.clear();
        }
        break;
      case VdfToken::Kind::string:
        if (!pending) {
          pending = std::move(t.text);
          break;
        }
        if (stack.size() == 2 && ascii_ci_equal(*pending, "path")) {
          path = std::move(t.text);
        } else if (stack.size() == 3 && ascii_ci_equal(stack[2], "apps")) {
          // The key is the app id; the value beside it isn't used.
          if (auto id = parse_decimal_u32(*pending)) apps.push_back(*id);
        }
        pending.reset();
        break;
    }
  }
  return out;
}

std::optional<std::string> most_recent_steam_id(std::string_view text) {
  auto tokens = vdf_tokens(text);
  auto is = [&](std::size_t i, VdfToken::Kind k) { return i < tokens.size() && tokens[i].kind == k; };
  long depth = 0;
  std::optional<std::string> candidate;
  std::optional<std::string> first;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const VdfToken& t = tokens[i];
    if (t.kind == VdfToken::Kind::open) {
      ++depth;
    } else if (t.kind == VdfToken::Kind::close) {
      // Leaving a block nested in the account brings the depth back to 2 and keeps the candidate;
      // leaving the account itself brings it to 1 and drops it.
      if (--depth < 2) candidate.reset();
    } else if (depth == 1 && is(i + 1, VdfToken::Kind::open)) {
      auto id = parse_decimal_u64(t.text);
      if (id && *id >= kLowestSteamId) {
        candidate = std::to_string(*id);
        if (!first) first = candidate;
      } else {
        candidate.reset();
      }
    } else if (depth == 2 && is(i + 1, VdfToken::Kind::string)) {
      // Steps over the value, which the next round would otherwise take for a key.
      const std::string& value = tokens[++i].text;
      if (ascii_ci_equal(t.text, "MostRecent") && value == "1" && candidate) return candidate;
    }
  }
  return first;
}

std::optional<std::string> vdf_value(std::string_view text, const std::vector<std::string_view>& path) {
  if (path.empty()) return std::nullopt;
  std::vector<std::string> stack;
  std::optional<std::string> pending;
  auto at_path = [&](const std::string& key) {
    // The sizes must match before std::equal, which reads as many elements of path as the stack
    // holds. A path of seven names needs six open blocks.
    if (stack.size() + 1 != path.size() || !ascii_ci_equal(key, path.back())) return false;
    return std::equal(stack.begin(), stack.end(), path.begin(),
                      [](const std::string& a, std::string_view b) { return ascii_ci_equal(a, b); });
  };
  for (auto& t : vdf_tokens(text)) {
    if (t.kind == VdfToken::Kind::open) {
      stack.push_back(pending.value_or(""));
      pending.reset();
    } else if (t.kind == VdfToken::Kind::close) {
      if (!stack.empty()) stack.pop_back();
    } else if (!pending) {
      pending = std::move(t.text);
    } else {
      if (at_path(*pending)) return std::move(t.text);
      pending.reset();
    }
  }
  return std::nullopt;
}

}  // namespace tavro::game
