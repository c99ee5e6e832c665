/*
 * Reads a release signature text, checks it against a release key and returns only the version and
 * digest the signature covers. parse_release_signature takes the text apart into a
 * ReleaseSignature, whose message() rebuilds the signed bytes from the parsed fields instead of
 * the raw text, so differences in layout don't matter. decode_release_key uses OpenSSL's big
 * numbers to tell a malformed key from a signature that merely fails. verify_update_signature runs
 * these steps in order and leaves the signature check itself to libsodium.
 */
#include "launcher/update/signature.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/text/encoding.h"
#include "common/text/text.h"

namespace tavro::update {

namespace {

// The blank at the end is part of the tag, so exactly one blank must stand before the file name.
constexpr std::string_view kTag = "tavro-launcher-v1 ";

// The non-blank lines of the text, trimmed; "\r" before a line feed is
// white space like any other.
std::vector<std::string_view> signature_lines(std::string_view text) {
  // The lines are views into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (lines.size() < 4) {
    auto eol = text.find('\n');
    // Without a line feed eol is npos and substr takes all the rest; the loop then ends after this
    // line.
    std::string_view line = text::trim(text.substr(0, eol));
    if (!line.empty()) lines.push_back(line);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

bool is_hex_lower(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with canonical padding, and why a text isn't that.
Result<std::string> decode_base64(std::string_view text) {
  // The decoder alone decides whether the text is valid; what follows only looks for the reason to
  // report.
  if (auto bytes = text::base64_decode(text)) return std::move(*bytes);
  // For "ab==" this is 2. When nothing but padding is found, npos + 1 wraps around to 0.
  std::size_t data = text.find_last_not_of('=') + 1;  // 0 when all is padding
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i < data) return Error("padding inside the text at offset " + std::to_string(i));
    if (text[i] != '=' && !is_base64_char(text[i]))
      return Error("invalid character at offset " + std::to_string(i));
  }
  if (text.size() % 4 != 0 || text.size() - data > 2)
    return Error("a length of " + std::to_string(text.size()) + " characters isn't padded to a multiple of 4");
  // The remaining case: "QQ==" is canonical, but "QR==" has a 1 among the four bits that one byte
  // of data leaves over.
  return Error("the last character has bits set beyond the data");
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Whether 32 bytes decode to a point of edwards25519 (RFC 8032, 5.1.3): y
// below p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root whose sign the top
// bit can name.
Status check_curve_point(const std::string& key) {
  unsigned char y_bytes[32];
  for (std::size_t i = 0; i < 32; ++i) y_bytes[i] = static_cast<unsigned char>(key[i]);
  // The key holds y in little-endian order with the sign of x in the topmost bit, which must be
  // cleared before y is compared with p.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return Error("out of memory");
  // The numbers below belong to the context until BN_CTX_end, so none is freed by itself.
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x2 = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  // Two outcomes are kept apart: verdict says why the key is bad, while ok turns false when the
  // arithmetic itself fails, for example for lack of memory.
  std::optional<Status> verdict;
  // Once one BN_CTX_get fails, the later ones return null too, so testing the last covers them
  // all.
  bool ok = e != nullptr;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  ok = ok && BN_set_bit(t, 255) && BN_sub(p, t, BN_value_one()) && BN_sub_word(p, 18);
  // BN_mul_word doesn't reduce modulo p; the subtraction that follows both negates and reduces.
  ok = ok && BN_set_word(t, 121666) && BN_mod_inverse(d, t, p, ctx.get()) && BN_mul_word(d, 121665) &&
       BN_mod_sub(d, p, d, p, ctx.get());
  ok = ok && BN_lebin2bn(y_bytes, 32, y) != nullptr;
  if (ok && BN_cmp(y, p) >= 0) verdict = Error("the y coordinate is not below the field's prime");
  if (ok && !verdict) {
    // The inverse exists for every y: -1 is a square modulo p and d is not, so d y^2 + 1 is never
    // 0.
    ok = BN_mod_sqr(y2, y, p, ctx.get()) && BN_mod_sub(u, y2, BN_value_one(), p, ctx.get()) &&
         BN_mod_mul(v, d, y2, p, ctx.get()) && BN_mod_add(v, v, BN_value_one(), p, ctx.get()) &&
         BN_mod_inverse(t, v, p, ctx.get()) && BN_mod_mul(x2, u, t, p, ctx.get());
    // Zero needs its own branch, since its power is 0 and the test for 1 below would refuse it. It
    // occurs for y = 1, where x has no negative counterpart.
    if (ok && BN_is_zero(x2)) {
      if (x_sign) verdict = Error("x is 0 but the sign bit is set");
    } else if (ok) {
      // Euler's criterion: x^2 has a root when x2^((p-1)/2) is 1.
      ok = BN_rshift1(e, p) && BN_mod_exp(t, x2, e, p, ctx.get());
      if (ok && !BN_is_one(t)) verdict = Error("no point of the curve has this y coordinate");
    }
  }
  BN_CTX_end(ctx.get());
  if (!ok) return Error("couldn't decode the key");
  return verdict.value_or(Status{});
}

}  // namespace

std::string ReleaseSignature::message() const {
  return std::string(kTag) + file_name + "\n" + to_string(version) + "\n" + sha256 + "\n";
}

Result<ReleaseSignature> parse_release_signature(std::string_view file_name, std::string_view text) {
  const std::vector<std::string_view> lines = signature_lines(text);
  // A missing line reads as empty and so fails in the check of its own field.
  auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };

  ReleaseSignature out;
  out.file_name = file_name;
  // The name is compared byte for byte, capitals included, so a signature for one file isn't
  // accepted for another.
  if (lines.empty() || lines[0] != std::string(kTag) + std::string(file_name))
    return Error("not a signature for " + std::string(file_name));

  auto version = parse_semver(line(1));
  if (!version) return Error("bad version in the signature", version.error());
  out.version = std::move(*version);

  // Lowercased before the check, so capitals are accepted and message() still gets the lowercase
  // form.
  out.sha256 = text::ascii_lower(line(2));
  if (out.sha256.size() != 64 || !is_hex_lower(out.sha256)) return Error("bad SHA-256 in the signature");

  auto signature = decode_base64(line(3));
  if (!signature) return Error("bad signature encoding", signature.error());
  if (signature->size() != crypto_sign_BYTES) return Error("signature must be 64 bytes");
  out.signature = std::move(*signature);
  return out;
}

Result<std::string> decode_release_key(std::string_view key_text) {
  auto key = decode_base64(text::trim(key_text));
  if (!key) return Error("bad release key", key.error());
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return Error("release key must be 32 bytes");
  if (auto point = check_curve_point(*key); !point) return Error("bad release key", point.error());
  return std::move(*key);
}

Result<SignedRelease> verify_update_signature(std::string_view file_name, std::string_view key_text,
                                              std::string_view text) {
  TAVRO_TRY(ReleaseSignature signature, parse_release_signature(file_name, text));
  TAVRO_TRY(std::string key, decode_release_key(key_text));
  // Built before the fields are moved out below. sodium_init returns 1 when the library is already
  // set up, so only a negative result counts as failure.
  const std::string message = signature.message();
  // libsodium's check is the strict one: S below the group order, R and the
  // key not of small order, the key canonical, R compared byte for byte.
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.signature.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return Error("the update isn't signed with Tavro's release key");
  return SignedRelease{std::move(signature.version), std::move(signature.sha256)};
}

}  // namespace tavro::update
