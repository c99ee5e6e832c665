// The release signature: a short text a community serves with a launcher
// file, made with the release key of whoever publishes the launcher. Only
// the version and SHA-256 it vouches for are trusted.
//
//   tavro-launcher-v1 <file name>
//   <version>
//   <SHA-256 of the file, 64 hex digits>
//   <Ed25519 signature, 88 characters of base64>
//
// Lines are trimmed and blank ones skipped; anything after the fourth is
// ignored. The signed message is the first three lines in their normal form
// (the digest in lowercase), each followed by "\n".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "launcher/update/semver.h"

namespace tavro::update {

// What a verified signature vouches for.
struct SignedRelease {
  SemVer version;
  std::string sha256;  // 64 lowercase hex digits
};

// A signature text as read, before its check.
struct ReleaseSignature {
  std::string file_name;
  SemVer version;
  std::string sha256;     // 64 lowercase hex digits
  std::string signature;  // 64 bytes
  std::string message() const;  // what was signed
};

// Reads a signature text for `file_name`. A pure function of its two texts,
// which the fuzz target calls as it stands.
Result<ReleaseSignature> parse_release_signature(std::string_view file_name, std::string_view text);

// The release key's text (trimmed, 44 characters of base64) as its 32 bytes,
// which must encode a point of the Ed25519 curve.
Result<std::string> decode_release_key(std::string_view key_text);

// Reads the text, then the key, then checks the signature strictly (RFC 8032,
// canonical S, no small-order R or key). The text's failures come first, so
// a bad text is reported even with a bad key.
Result<SignedRelease> verify_update_signature(std::string_view file_name, std::string_view key_text,
                                              std::string_view text);

// The release public key built into this launcher; empty when it was built
// without one, and then it never installs an update by itself.
std::string_view built_in_release_key();

}  // namespace tavro::update
