// A release key pair made at run time, and release-signature texts made
// with it, for the self-update's tests. No private key is ever stored.
#pragma once

#include <string>
#include <string_view>

namespace tavro::update::test {

class ReleaseSigner {
 public:
  ReleaseSigner();
  ~ReleaseSigner();
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  // The public key as the launcher holds it: 44 characters of base64.
  const std::string& public_key() const { return public_key_; }

  // The signature's 88 base64 characters over `message` exactly.
  std::string sign_message(std::string_view message) const;

  // A well-formed signature text for a file with that name, version and
  // SHA-256 (lowercase hex, as signers write it).
  std::string text(std::string_view file_name, std::string_view version, std::string_view sha256) const;

 private:
  std::string public_key_;
  unsigned char secret_[64];
};

// The normal form of the signed lines.
std::string signed_message(std::string_view file_name, std::string_view version, std::string_view sha256);

}  // namespace tavro::update::test
