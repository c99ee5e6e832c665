// What a community serves of the launcher's releases: the release records
// (the `launcher` member of its info) and a release file's signature text,
// and the release key the launcher is built with. The first byte picks
// which; the rest is the text.
//
// A release that reads is written and reads back the same; the file the
// launcher would install by itself is signed and lies under the community's
// address, and so does an offered download page. A signature text that reads
// holds a canonical version, a lowercase digest and 64 bytes of signature,
// and rebuilt from what it signs it reads back the same. Signed with a test
// key, it verifies, and the same text with another version does not. A key
// text decodes to its 32 bytes, and every curve point libsodium takes for a
// key is accepted.
#include <sodium.h>

#include <string>

#include "common/json/record.h"
#include "common/text/encoding.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "fuzz/fuzz.h"
#include "launcher/update/release.h"
#include "launcher/update/signature.h"

using namespace tavro;
using namespace tavro::update;

namespace {

constexpr std::string_view kAddress = "https://community.example";
constexpr std::string_view kFileName = "tavro-launcher.exe";

void check_release(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  auto build = deserialize_launcher_build(*value);
  if (!build) return;
  auto written = json::to_compact(*build);
  fuzz::require(written.ok(), "a release that was read can be written");
  auto value_again = json::parse(*written);
  auto again = value_again ? deserialize_launcher_build(*value_again) : std::nullopt;
  fuzz::require(again.has_value(), "a written release reads back");
  auto rewritten = json::to_compact(*again);
  fuzz::require(rewritten.ok() && *rewritten == *written, "a release reads back the same");

  if (const LauncherFile* file = installable_file(*build, kFileName)) {
    fuzz::require(file->signature.has_value(), "an installable file is signed");
    fuzz::require(file->url.starts_with('/'), "an installable file lies under the community address");
    fuzz::require(text::ascii_lower(file->name) == kFileName, "an installable file is the release file");
  }
  for (std::string_view running : {"0.0.1", "1.0.0", "99999.0.0"}) {
    auto offer = available_update(kAddress, build, running, windows_platform());
    if (!offer) continue;
    fuzz::require(is_newer_version(offer->version, running), "only a newer release is offered");
    auto page = url::parse(offer->url);
    fuzz::require(page.ok() && page->host() == "community.example", "a download page is on the community's host");
  }
}

struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string text;
  TestKey() {
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    text = text::base64_encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
};

std::string signature_text(const ReleaseSignature& s, std::string_view signature) {
  return s.message() + text::base64_encode(signature) + "\n";
}

void check_signature(std::string_view text) {
  static const TestKey key;
  auto parsed = parse_release_signature(kFileName, text);
  (void)verify_update_signature(kFileName, key.text, text);
  if (!parsed) {
    fuzz::require(!parsed.error().to_string().empty(), "a refused signature says why");
    return;
  }
  fuzz::require(parsed->file_name == kFileName, "a signature is for its file");
  fuzz::require(parsed->sha256.size() == 64 && parsed->sha256.find_first_not_of("0123456789abcdef") == std::string::npos,
                "the digest is 64 lowercase hex digits");
  fuzz::require(parsed->signature.size() == crypto_sign_BYTES, "a signature is 64 bytes");
  auto version = parse_semver(to_string(parsed->version));
  fuzz::require(version.ok() && *version == parsed->version, "the version is canonical");
  fuzz::require(parsed->message() == "tavro-launcher-v1 " + std::string(kFileName) + "\n" + to_string(parsed->version) +
                                         "\n" + parsed->sha256 + "\n",
                "the signed message is the first three lines");

  auto again = parse_release_signature(kFileName, signature_text(*parsed, parsed->signature));
  fuzz::require(again.ok() && again->message() == parsed->message() && again->signature == parsed->signature,
                "a signature text rebuilt from what it signs reads back the same");

  const std::string good = signature_text(*parsed, key.sign(parsed->message()));
  auto verified = verify_update_signature(kFileName, key.text, good);
  fuzz::require(verified.ok() && verified->version == parsed->version && verified->sha256 == parsed->sha256,
                "a text signed with the key verifies");
  ReleaseSignature other = *parsed;
  other.version.patch ^= 1;
  const std::string moved = other.message() + text::base64_encode(key.sign(parsed->message())) + "\n";
  fuzz::require(!verify_update_signature(kFileName, key.text, moved).ok(), "a signature for another version fails");
}

// A release key: its text decodes to the 32 bytes it encodes, and every
// point libsodium takes for a key (on the curve, not of small order) is one.
void check_key(std::string_view bytes) {
  if (auto key = decode_release_key(bytes))
    fuzz::require(key->size() == 32 && text::base64_encode(*key) == text::trim(bytes), "a key is its 32 bytes");
  if (bytes.size() < crypto_core_ed25519_BYTES) return;
  const std::string point(bytes.substr(0, crypto_core_ed25519_BYTES));
  if (crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(point.data())) == 1)
    fuzz::require(decode_release_key(text::base64_encode(point)).ok(), "a valid curve point is a valid key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sodium = sodium_init() >= 0;
  fuzz::require(sodium, "libsodium starts");
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_release(text); break;
    case 1: check_signature(text); break;
    case 2: check_key(text); break;
  }
  return 0;
}
