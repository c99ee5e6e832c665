/*
 * Turns address text into a Url and writes a Url back as text. parse() strips the input with
 * prepare_input(), then Parser::run() hands one code point at a time to the handler for the
 * current state, and kEof at the end so that the last part gets closed. run() moves p_ on after a
 * step, so a handler that wants the next state to see the same code point steps p_ back first.
 * Text gathers in buffer_ or segment_ until its delimiter arrives and then goes into url_. The
 * scheme must be stored first, because later handlers depend on special().
 */
#include "common/url/url.h"

#include <cstddef>

#include "common/text/text.h"
#include "common/url/encoding.h"
#include "common/url/host.h"

namespace tavro::url {

using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::percent_encode;

namespace {

// Lies above the last Unicode code point, 0x10FFFF, so no decoded input can be mistaken for it.
constexpr char32_t kEof = 0xFFFFFFFF;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// The code points the parser walks over: outer C0 controls and spaces cut
// off, tabs and line breaks dropped wherever they are.
std::u32string prepare_input(std::string_view bytes) {
  std::u32string all = detail::decode_utf8(bytes);
  std::size_t begin = 0;
  std::size_t end = all.size();
  while (begin < end && is_c0_control_or_space(all[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(all[end - 1])) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (!is_tab_or_newline(all[i])) out += all[i];
  return out;
}

// The size test matters: the prefix test alone would also accept longer text that merely begins
// with b.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::starts_with_ascii_ci(a, b);
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e");
}

// "C|" counts too; end_segment() rewrites it to "C:" when it is the first segment of a file path.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

}  // namespace

// The address parser's state machine for absolute addresses (there is never
// a base address to resolve against).
class Parser {
 public:
  explicit Parser(std::u32string input) : in_(std::move(input)) {}

  Result<Url> run() {
    for (;;) {
      TAVRO_CHECK(step(at(p_)));
      if (p_ >= size()) break;
      ++p_;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
    authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
  char32_t at(std::ptrdiff_t i) const { return i >= 0 && i < size() ? in_[static_cast<std::size_t>(i)] : kEof; }
  bool next_is(char32_t c) const { return at(p_ + 1) == c; }
  bool special() const { return is_special_scheme(url_.scheme_); }
  // A backslash separates parts only in special schemes; elsewhere it is ordinary text.
  bool is_slash(char32_t c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_host(char32_t c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

  Status step(char32_t c) {
    switch (state_) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::special_authority_slashes: return special_authority_slashes(c);
      case State::special_authority_ignore_slashes: return special_authority_ignore_slashes(c);
      case State::path_or_authority: return path_or_authority(c);
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: return file(c);
      case State::file_slash: return file_slash(c);
      case State::file_host: return file_host(c);
      case State::path_start: return path_start(c);
      case State::path: return path(c);
      case State::opaque_path: return opaque_path(c);
      case State::query: return query(c);
      case State::fragment: return fragment(c);
    }
    return {};
  }

  static Error relative() { return Error("relative URL without a base"); }

  Status scheme_start(char32_t c) {
    // Empty input arrives here as kEof and is refused too.
    if (!is_ascii_alpha(c)) return relative();
    buffer_ += lower(c);
    state_ = State::scheme;
    return {};
  }

  Status scheme(char32_t c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += lower(c);
      return {};
    }
    // The end of the input also lands here, so "example.org" fails only after its last letter has
    // been read.
    if (c != ':') return relative();
    url_.scheme_ = detail::encode_utf8(buffer_);
    buffer_.clear();
    // Must be tested before special(), which is also true for "file" and would send it down the
    // ordinary authority route.
    if (url_.scheme_ == "file") {
      state_ = State::file;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (next_is('/')) {
      state_ = State::path_or_authority;
      ++p_;
    } else {
      // Engaged even if no text follows: opaque_path() appends through the optional, and
      // pathname() and href() use it to tell this form from a list of segments.
      url_.opaque_path_ = "";
      state_ = State::opaque_path;
    }
    return {};
  }

  Status special_authority_slashes(char32_t c) {
    state_ = State::special_authority_ignore_slashes;
    if (c == '/' && next_is('/'))
      ++p_;
    else
      --p_;
    return {};
  }

  Status special_authority_ignore_slashes(char32_t c) {
    if (c != '/' && c != '\\') {
      state_ = State::authority;
      --p_;
    }
    return {};
  }

  Status path_or_authority(char32_t c) {
    if (c == '/') {
      state_ = State::authority;
    } else {
      state_ = State::path;
      --p_;
    }
    return {};
  }

  Status authority(char32_t c) {
    if (c == '@') {
      take_userinfo();
      return {};
    }
    if (ends_host(c)) {
      if (at_sign_seen_ && buffer_.empty()) return Error("empty host");
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
      return {};
    }
    buffer_ += c;
    return {};
  }

  // Everything before an "@" is user name and password; a second "@" is
  // part of them.
  void take_userinfo() {
    // The earlier "@" turned out to be data, so it is put back, already escaped, in front of the
    // text that followed it.
    if (at_sign_seen_) buffer_.insert(0, U"%40");
    at_sign_seen_ = true;
    for (char32_t c : buffer_) {
      if (c == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode(password_token_seen_ ? url_.password_ : url_.username_, c, EncodeSet::userinfo);
    }
    buffer_.clear();
  }

  Status host(char32_t c) {
    // A colon inside brackets belongs to an IPv6 address; only one outside them starts the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return Error("empty host");
      TAVRO_CHECK(take_host());
      state_ = State::port;
      return {};
    }
    if (ends_host(c)) {
      --p_;
      if (special() && buffer_.empty()) return Error("empty host");
      TAVRO_CHECK(take_host());
      state_ = State::path_start;
      return {};
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += c;
    return {};
  }

  Status take_host() {
    TAVRO_TRY(Host h, detail::parse_host(buffer_, !special()));
    url_.host_ = std::move(h);
    buffer_.clear();
    return {};
  }

  Status port(char32_t c) {
    if (is_ascii_digit(c)) {
      buffer_ += c;
      return {};
    }
    if (!ends_host(c)) return Error("invalid port number");
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (char32_t d : buffer_) {
        value = value * 10 + (d - '0');
        if (value > 65535) return Error("invalid port number");
      }
      url_.port_ = static_cast<std::uint16_t>(value);
      if (url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
      buffer_.clear();
    }
    state_ = State::path_start;
    --p_;
    return {};
  }

  Status file(char32_t c) {
    url_.host_ = Host{};
    state_ = c == '/' || c == '\\' ? State::file_slash : State::path;
    if (state_ == State::path) --p_;
    return {};
  }

  Status file_slash(char32_t c) {
    state_ = c == '/' || c == '\\' ? State::file_host : State::path;
    if (state_ == State::path) --p_;
    return {};
  }

  Status file_host(char32_t c) {
    // A colon does not end the host here: file addresses have no port state, and "C:" must arrive
    // whole for the drive letter test below.
    if (!ends_host(c)) {
      buffer_ += c;
      return {};
    }
    --p_;
    std::string as_text = detail::encode_utf8(buffer_);
    if (is_windows_drive_letter(as_text)) {
      // "file://C:/x": the drive letter starts the path, not a host.
      segment_ = as_text;
      buffer_.clear();
      state_ = State::path;
      return {};
    }
    if (buffer_.empty()) {
      url_.host_ = Host{};
    } else {
      TAVRO_CHECK(take_host());
      if (url_.host_->serialized == "localhost") url_.host_ = Host{};
    }
    state_ = State::path_start;
    return {};
  }

  Status path_start(char32_t c) {
    if (special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
      url_.query_ = "";
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::fragment;
    } else if (c != kEof) {
      state_ = State::path;
      if (c != '/') --p_;
    }
    return {};
  }

  Status path(char32_t c) {
    if (c == kEof || is_slash(c) || c == '?' || c == '#') {
      // Runs before the state changes, so the last segment is stored whether a slash, "?", "#" or
      // the end of the input closes it.
      end_segment(is_slash(c));
      if (c == '?') {
        url_.query_ = "";
        state_ = State::query;
      } else if (c == '#') {
        url_.fragment_ = "";
        state_ = State::fragment;
      }
      return {};
    }
    percent_encode(segment_, c, EncodeSet::path);
    return {};
  }

  // A finished segment: "." and ".." act on the path; a trailing one leaves
  // an empty last segment so the path still ends in "/".
  void end_segment(bool slash_follows) {
    auto& path = url_.path_;
    if (is_double_dot(segment_)) {
      shorten_path();
      if (!slash_follows) path.emplace_back();
    } else if (is_single_dot(segment_)) {
      if (!slash_follows) path.emplace_back();
    } else {
      // Only the first segment can be a drive. Storing it with ":" is what lets shorten_path()
      // recognise it later.
      if (url_.scheme_ == "file" && path.empty() && is_windows_drive_letter(segment_)) segment_[1] = ':';
      path.push_back(segment_);
    }
    segment_.clear();
  }

  void shorten_path() {
    auto& path = url_.path_;
    // ".." never climbs above a file address's drive letter.
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  Status opaque_path(char32_t c) {
    if (c == '?') {
      url_.query_ = "";
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::fragment;
    } else if (c != kEof) {
      percent_encode(*url_.opaque_path_, c, EncodeSet::c0_control);
    }
    return {};
  }

  Status query(char32_t c) {
    if (c == '#') {
      url_.fragment_ = "";
      state_ = State::fragment;
    } else if (c != kEof) {
      percent_encode(*url_.query_, c, special() ? EncodeSet::special_query : EncodeSet::query);
    }
    return {};
  }

  Status fragment(char32_t c) {
    if (c != kEof) percent_encode(*url_.fragment_, c, EncodeSet::fragment);
    return {};
  }

  static char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

  std::u32string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  std::u32string buffer_;  // scheme, authority, host or port text read so far
  // Kept apart from buffer_ because file_host() can fill it in advance with a drive letter.
  std::string segment_;    // the path segment read so far, already encoded
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Stays set across several "@", so once the password has begun, later colons and text all belong
  // to it.
  bool password_token_seen_ = false;
  // Parser is a friend of Url and fills the private members directly; run() moves the result out,
  // so a Parser serves for one run.
  Url url_;
};

Result<Url> parse(std::string_view input) { return Parser(prepare_input(input)).run(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string> Url::host() const {
  if (!host_) return std::nullopt;
  return host_->serialized;
}

// The slash goes before each segment, so the segments "a" and "" give "/a/", and no segments give
// "".
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

// Uses query_ and fragment_ rather than search() and hash(), so a bare "?" or "#" survives being
// written out.
std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_->serialized;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "sc:/.//x" from reading back as an address with a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

void Url::append_query_pairs(const FormPairs& pairs) {
  // Without pairs the query stays untouched, so an address that had no "?" does not gain one.
  std::string added = serialize_form(pairs);
  if (added.empty()) return;
  if (!query_ || query_->empty())
    query_ = std::move(added);
  else
    *query_ += "&" + added;
}

bool is_loopback_host(const Url& url) {
  const auto& host = url.host_info();
  if (!host) return false;
  switch (host->kind) {
    case HostKind::domain: return host->serialized == "localhost";
    case HostKind::ipv4: return (host->ipv4 >> 24) == 127;
    case HostKind::ipv6: return host->serialized == "[::1]";
    default: return false;
  }
}

}  // namespace tavro::url
