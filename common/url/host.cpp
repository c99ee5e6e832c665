/*
 * Turns the host part of an address into a Host with a kind and a normalized text, or into an
 * error. parse_host chooses the route: brackets mean IPv6, the opaque flag means escaping only,
 * and anything else is a domain. A domain is percent-decoded, mapped to ASCII by ICU and checked
 * for forbidden characters before it is tested for being IPv4, so escaped or full-width digits
 * count as digits too. The ICU handle is the only shared state, created on first use.
 */
#include "common/url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/url/encoding.h"

namespace tavro::url::detail {

namespace {

constexpr char kIdnaError[] = "invalid international domain name";
constexpr char kIpv4Error[] = "invalid IPv4 address";
constexpr char kIpv6Error[] = "invalid IPv6 address";

bool is_forbidden_host_code_point(char32_t c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
         std::u32string_view(U" #/:<>?@[\\]^|").find(c) != std::u32string_view::npos;
}

// Stricter than the opaque rule: "%" is refused too, since escapes have already been decoded by
// the time a domain is checked.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// One dotted part: decimal, "0x" hex or "0" octal. Values saturate far
// above any valid part, so huge inputs stay failures without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves no digits and reads as 0; a single "0" is too short for either prefix and
  // stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // The cap lies above 2^32, the largest limit a part is tested against, and a capped value times
  // 16 still fits in 64 bits. Later characters are still checked as digits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : part) {
    char32_t c = static_cast<unsigned char>(ch);
    bool digit = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < '0' + radix);
    if (!digit) return std::nullopt;
    value = value * radix + static_cast<unsigned>(hex_value(c));
    if (value > kCap) value = kCap;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Whether the last label (ignoring one trailing dot) is a number, which makes
// the whole host an IPv4 address or a failure.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error(kIpv4Error);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Error(kIpv4Error);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error(kIpv4Error);
  std::uint64_t last = numbers.back();
  // The last part fills all bytes the earlier ones leave. "127.1" has two parts, so the limit is
  // 2^24, and the address is 127 * 2^24 + 1, written as 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return Error(kIpv4Error);
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  Host host{HostKind::ipv4, "", static_cast<std::uint32_t>(address)};
  // The text is rebuilt from the number, so each spelling of an address ends up as the same four
  // decimal parts.
  for (int shift = 24; shift >= 0; shift -= 8) {
    host.serialized += std::to_string((host.ipv4 >> shift) & 0xFF);
    if (shift) host.serialized += '.';
  }
  return host;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_embedded_ipv4(std::u32string_view in, std::size_t& p, Ipv6& address, std::size_t& piece) {
  // The tail takes two of the eight pieces, so at most six may come before it.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (p < in.size()) {
    if (numbers_seen > 0) {
      if (in[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= in.size() || !is_ascii_digit(in[p])) return false;
    std::optional<unsigned> value;
    while (p < in.size() && is_ascii_digit(in[p])) {
      unsigned digit = in[p] - '0';
      // A value of 0 followed by another digit means a leading zero.
      if (value == 0u) return false;  // no leading zeros
      value = value ? *value * 10 + digit : digit;
      if (*value > 255) return false;
      ++p;
    }
    // Two numbers share a piece, high byte first: 192.168 becomes 0xC0A8.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6_pieces(std::u32string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  // Index of the piece just after the "::" gap; unset while none has been seen, which also lets a
  // second "::" be refused.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  if (p < in.size() && in[p] == ':') {
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_ascii_hex_digit(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex but begin the IPv4 tail, so they are read again as decimal.
      p -= length;
      if (!parse_embedded_ipv4(in, p, address, piece)) return std::nullopt;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" the second colon is still ahead here and is
      // read as the gap.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    // Moves the pieces behind the gap to the end, last one first, swapping zeros into their
    // places. For "::1" compress is 1 and piece is 2, so one swap carries the 1 from index 1 to
    // index 7.
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(address[i], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a single zero piece written out, and the strict comparison below keeps
  // the first of equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // A piece before the run has already written its colon, so one more completes "::"; a run at
      // the start needs both.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string piece;
    // Digits come lowest first and are put in front, which leaves no leading zeros; the empty test
    // makes a zero piece print "0".
    for (unsigned v = address[i]; piece.empty() || v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

Result<Host> parse_ipv6(std::u32string_view in) {
  auto address = parse_ipv6_pieces(in);
  if (!address) return Error(kIpv6Error);
  return Host{HostKind::ipv6, serialize_ipv6(*address), 0};
}

// ---- domains ----

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

const UIDNA* uts46() {
  // Nontransitional, with the bidi and joiner checks and without the STD3
  // rules: what browsers use for hosts. One instance serves every thread.
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    // A failed open is kept as null and not tried again; domain_to_ascii then reports an error for
    // every domain.
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? p : nullptr);
  }();
  return instance.get();
}

// Hyphen placement and DNS length limits are not checked for web hosts.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (!idna) return Error(kIdnaError);
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt gets a buffer of that
      // size.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return Error(kIdnaError);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return Error(kIdnaError);
}

Result<Host> parse_domain(std::u32string_view input) {
  // Escapes stand for bytes, so the input returns to UTF-8 before they are decoded; ill-formed
  // results become U+FFFD ahead of the mapping.
  std::string domain = encode_utf8(decode_utf8(percent_decode(encode_utf8(input))));
  TAVRO_TRY(std::string ascii, domain_to_ascii(domain));
  // Tested after the mapping, which can remove characters: a host of only soft hyphens ends up
  // empty.
  if (ascii.empty()) return Error("empty host");
  // The mapping can also produce forbidden characters, such as "/" from a full-width slash, so the
  // check has to follow it.
  for (char ch : ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return Error("invalid domain character");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return Host{HostKind::domain, std::move(ascii), 0};
}

Result<Host> parse_opaque_host(std::u32string_view input) {
  Host host{HostKind::opaque, "", 0};
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return Error("invalid host character");
    // Only controls and non-ASCII are escaped. "%" is in neither group, so escapes already present
    // pass through unchanged.
    percent_encode(host.serialized, c, EncodeSet::c0_control);
  }
  // An empty opaque host is valid and gets its own kind, whereas an empty domain is an error.
  if (host.serialized.empty()) host.kind = HostKind::empty;
  return host;
}

}  // namespace

Result<Host> parse_host(std::u32string_view input, bool opaque) {
  // Brackets are tested before the opaque flag, so IPv6 addresses are read the same way for both
  // sorts of host.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Error(kIpv6Error);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) return parse_opaque_host(input);
  return parse_domain(input);
}

}  // namespace tavro::url::detail
