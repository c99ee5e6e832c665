/*
 * Signs with a libsodium key pair generated in the constructor, so a signature verifies only
 * against the public key of the object that made it. The text form is the signed lines followed by
 * the base64 signature over exactly those bytes.
 */
#include "launcher/update/test_signer.h"

#include <sodium.h>

#include <cstdlib>

#include "common/text/encoding.h"

namespace tavro::update::test {

ReleaseSigner::ReleaseSigner() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and several signers can exist in one process.
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, secret_);
  public_key_ = text::base64_encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
}

ReleaseSigner::~ReleaseSigner() { sodium_memzero(secret_, sizeof secret_); }

std::string ReleaseSigner::sign_message(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_);
  return text::base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

std::string signed_message(std::string_view file_name, std::string_view version, std::string_view sha256) {
  return "tavro-launcher-v1 " + std::string(file_name) + "\n" + std::string(version) + "\n" + std::string(sha256) + "\n";
}

std::string ReleaseSigner::text(std::string_view file_name, std::string_view version, std::string_view sha256) const {
  std::string message = signed_message(file_name, version, sha256);
  return message + sign_message(message) + "\n";
}

}  // namespace tavro::update::test
