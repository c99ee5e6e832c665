/*
 * Finds the signed-in Steam account by reading Steam's own KeyValues text files. Both parsers
 * split the text into a flat token list and track nesting themselves, one with a stack of section
 * names, the other with a depth counter. The registry is asked first; the login files of the known
 * Steam folders are read in turn only when it names no account. A missing file, text that isn't
 * UTF-8 or a malformed id means no answer from that source, and the search moves on.
 */
#include "launcher/service/steam_account.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/text/text.h"
#include "launcher/platform/files.h"

namespace tavro::service {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kIndividualBase = 76561197960265728ULL;  // 0x0110000100000000
constexpr std::uint64_t kLowestSteamId = kIndividualBase + 1;

// A KeyValues token: a text (quoted or bare) or a brace.
struct Token {
  enum Kind { text, open, close } kind;
  std::string value;
};

// Reads as far as the text goes: an unterminated string runs to the end.
std::vector<Token> tokens(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '{' || c == '}') {
      out.push_back({c == '{' ? Token::open : Token::close, {}});
      ++i;
    } else if (c == '"') {
      std::string v;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // A backslash takes the next character with it, so \" doesn't end the string. One that is
        // the last character of the text is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) {
          char e = s[++i];
          v += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          v += s[i];
        }
      }
      // Steps over the closing quote. After an unterminated string i ends up one past the size,
      // which still ends the outer loop.
      ++i;
      out.push_back({Token::text, std::move(v)});
    } else {
      // A bare word takes at least one character, since every delimiter was handled above, so the
      // loop always advances. A "//" inside the word belongs to it.
      std::size_t start = i;
      while (i < s.size() && std::string_view(" \t\r\n{}\"").find(s[i]) == std::string_view::npos) ++i;
      out.push_back({Token::text, std::string(s.substr(start, i - start))});
    }
  }
  return out;
}

// The whole text must be a number that fits 64 bits: "+5" gives 5, while "", "-1", "12x" and an
// overflowing value give none.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> read_text(const fs::path& p) {
  auto text = platform::read_file(p);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> active_user_of_registry(std::string_view vdf) {
  // Registry / HKCU / Software / Valve / Steam / ActiveProcess / ActiveUser,
  // names compared without regard to case.
  static const char* const kPath[] = {"registry", "hkcu", "software", "valve", "steam", "activeprocess"};
  auto toks = tokens(vdf);
  // The lowercased names of the sections open at this point, outermost first.
  std::vector<std::string> stack;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == Token::close) {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    if (t.kind != Token::text || i + 1 >= toks.size()) continue;
    if (toks[i + 1].kind == Token::open) {
      stack.push_back(text::ascii_lower(t.value));
      ++i;
      continue;
    }
    bool in_place = stack.size() == std::size(kPath);
    for (std::size_t d = 0; in_place && d < stack.size(); ++d) in_place = stack[d] == kPath[d];
    if (in_place && text::ascii_lower(t.value) == "activeuser") {
      auto n = decimal(toks[i + 1].value);
      // An account number is 32 bits wide, and 0 means nobody is signed in. The first ActiveUser
      // in place decides: a bad value ends the search. A value of 20 gives 76561197960265748.
      if (!n || *n == 0 || *n > 0xFFFFFFFFULL) return std::nullopt;
      return std::to_string(kIndividualBase + *n);
    }
    ++i;  // the value of this key
  }
  return std::nullopt;
}

std::optional<std::string> most_recent_login_user(std::string_view vdf) {
  auto toks = tokens(vdf);
  int depth = 0;
  // `candidate` is the valid account whose block is being read; `first` is the fallback when no
  // account is marked.
  std::optional<std::string> candidate, first;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == Token::open) {
      ++depth;
    } else if (t.kind == Token::close) {
      // Leaving a block nested inside an account returns to depth 2 and keeps the candidate;
      // leaving the account itself drops it.
      if (--depth < 2) candidate.reset();
    } else if (depth == 1 && i + 1 < toks.size() && toks[i + 1].kind == Token::open) {
      auto id = decimal(t.value);
      if (id && *id >= kLowestSteamId) {
        candidate = std::to_string(*id);
        if (!first) first = candidate;
      } else {
        candidate.reset();
      }
    } else if (depth == 2 && i + 1 < toks.size() && toks[i + 1].kind == Token::text) {
      if (text::ascii_lower(t.value) == "mostrecent" && toks[i + 1].value == "1" && candidate) return candidate;
      // Skips the value, so that a value reading "mostrecent" isn't taken for a key.
      ++i;
    }
  }
  return first;
}

std::optional<std::string> steam_active_user_in(const fs::path& home) {
  if (auto registry = read_text(home / ".steam" / "registry.vdf"))
    if (auto id = active_user_of_registry(*registry)) return id;
  // The first folder that yields an account wins, even if that account is only its fallback and a
  // later folder has a marked one.
  for (const fs::path& root : {home / ".steam" / "steam", home / ".steam" / "root", home / ".local/share/Steam",
                               home / ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
    if (auto users = read_text(root / "config" / "loginusers.vdf"))
      if (auto id = most_recent_login_user(*users)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> steam_active_user() {
  const char* home = std::getenv("HOME");
  // An empty HOME would turn the paths below into ones relative to the working directory.
  if (!home || !*home) return std::nullopt;
  return steam_active_user_in(home);
}

}  // namespace tavro::service
