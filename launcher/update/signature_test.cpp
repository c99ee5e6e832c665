/*
 * Checks signature texts and keys from end to end, with signatures made by a test signer at run
 * time. The fixture holds one good text and its signature line, and most tests change a single
 * part of them and expect either the same result or one exact message. Messages and the presence
 * of a cause are compared, not just failure, because they show which step refused the input. The
 * last test calls the parser alone, without any key.
 */
#include "launcher/update/signature.h"

#include <gtest/gtest.h>

#include "common/text/encoding.h"
#include "launcher/update/test_signer.h"

namespace tavro::update {
namespace {

using test::ReleaseSigner;

constexpr const char* kFile = "tavro-launcher.exe";
// Already in lowercase, the form that is signed, so results can be compared with it directly.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// GoogleTest builds a new fixture for each test. The signer must stay declared first, since
// members are initialized in order and the other two use it.
struct Signature : ::testing::Test {
  ReleaseSigner signer;
  std::string line4 = signer.sign_message(test::signed_message(kFile, "1.2.3", kDigest));
  std::string text = signer.text(kFile, "1.2.3", kDigest);

  // The four lines with the given ones in place of the real ones.
  std::string lines(std::string l1, std::string l2, std::string l3, std::string l4) {
    // Nothing is checked or signed again here, so a changed line is paired with whatever signature
    // the caller passes.
    return l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n";
  }
  std::string first() { return std::string("tavro-launcher-v1 ") + kFile; }
};

// A key of 32 bytes whose first byte is `b0`, last `b31`, zeros between.
std::string key_of(unsigned char b0, unsigned char b31) {
  // Byte 0 is the low end of y, and byte 31 the high end with the sign of x on top: key_of(1,
  // 0x80) means y = 1 with the sign bit set.
  std::string k(32, '\0');
  k[0] = static_cast<char>(b0);
  k[31] = static_cast<char>(b31);
  return text::base64_encode(k);
}

TEST_F(Signature, AGoodTextGivesTheSignedVersionAndDigest) {
  auto r = verify_update_signature(kFile, signer.public_key(), text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(to_string(r->version), "1.2.3");
  EXPECT_EQ(r->sha256, kDigest);

  // A pre-release and build metadata must survive parsing and writing back unchanged, or the
  // rebuilt message would differ from the signed one.
  auto pre = verify_update_signature(kFile, signer.public_key(), signer.text(kFile, "2.0.0-rc.1+build.7", kDigest));
  ASSERT_TRUE(pre.ok()) << pre.error().to_string();
  EXPECT_EQ(to_string(pre->version), "2.0.0-rc.1+build.7");
}

// All cases reuse line4, which was signed over the normal form. They pass only if message()
// rebuilds exactly those bytes from each layout.
TEST_F(Signature, LayoutThatReadsTheSame) {
  std::string upper = kDigest;
  // The cast matters because std::toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string f = first();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"blank lines everywhere", "\n\n" + f + "\n \n1.2.3\n\t\n" + kDigest + "\n\n" + line4 + "\n\n\n"},
      {"blanks and tabs around lines", "  " + f + "\t\n\t1.2.3  \n " + kDigest + "\n\t " + line4 + " "},
      {"CRLF line ends", f + "\r\n1.2.3\r\n" + kDigest + "\r\n" + line4 + "\r\n"},
      {"other Unicode white space", "\u2003" + f + "\u00a0\n\u3000 1.2.3\n" + kDigest + "\n" + line4},
      {"no final line feed", f + "\n1.2.3\n" + kDigest + "\n" + line4},
      {"the digest in capitals", lines(f, "1.2.3", upper, line4)},
      {"lines after the fourth", lines(f, "1.2.3", kDigest, line4) + "anything\nat all: " + line4 + "\n"},
  };
  for (const auto& [name, t] : cases) {
    auto r = verify_update_signature(kFile, signer.public_key(), t);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().to_string();
    EXPECT_EQ(r->sha256, kDigest) << name << ": the signed digest is lowercase";
  }
  // The key is trimmed too.
  EXPECT_TRUE(verify_update_signature(kFile, " \n" + signer.public_key() + "\t\r\n", text).ok());
}

// The cases follow the order of the parser's checks: first line, version, digest, signature. Each
// breaks one line and leaves those before it good, so the message belongs to that line.
TEST_F(Signature, EveryFailureOfTheTextInOrder) {
  const std::string f = first();
  const std::string not_for = std::string("not a signature for ") + kFile;
  struct Case {
    std::string name, text, message;
    // Set when the message wraps an inner error, as from the version parser or the base64 decoder;
    // a plain length or format check adds no cause.
    bool caused = false;
  };
  // With CR alone there is no line feed, so the whole text counts as one line and can't match the
  // first. A missing signature line decodes as empty text to 0 bytes, so it fails on length
  // without a cause. The signature's 64 bytes take 88 characters, the last two of them padding, so
  // cutting at 86 removes just the padding.
  const std::vector<Case> cases = {
      {"empty text", "", not_for},
      {"only blank lines", "\n \n\t\n", not_for},
      {"lines parted by CR alone", f + "\r1.2.3\r" + kDigest + "\r" + line4, not_for},
      {"another file name", lines("tavro-launcher-v1 other.exe", "1.2.3", kDigest, line4), not_for},
      {"the file name in capitals", lines("tavro-launcher-v1 TAVRO-LAUNCHER.EXE", "1.2.3", kDigest, line4), not_for},
      {"two blanks after the tag", lines("tavro-launcher-v1  tavro-launcher.exe", "1.2.3", kDigest, line4), not_for},
      {"another tag", lines("tavro-launcher-v2 tavro-launcher.exe", "1.2.3", kDigest, line4), not_for},
      {"only the first line", f + "\n", "bad version in the signature", true},
      {"a version with a v", lines(f, "v1.2.3", kDigest, line4), "bad version in the signature", true},
      {"a version of two numbers", lines(f, "1.2", kDigest, line4), "bad version in the signature", true},
      {"no digest line", f + "\n1.2.3\n", "bad SHA-256 in the signature"},
      {"a digest of 63 digits", lines(f, "1.2.3", kDigest.substr(1), line4), "bad SHA-256 in the signature"},
      {"a digest of 65 digits", lines(f, "1.2.3", kDigest + "0", line4), "bad SHA-256 in the signature"},
      {"a letter beyond f", lines(f, "1.2.3", "g" + kDigest.substr(1), line4), "bad SHA-256 in the signature"},
      {"no signature line", f + "\n1.2.3\n" + kDigest + "\n", "signature must be 64 bytes"},
      {"a character outside base64", lines(f, "1.2.3", kDigest, "-" + line4.substr(1)), "bad signature encoding", true},
      {"the padding left out", lines(f, "1.2.3", kDigest, line4.substr(0, 86)), "bad signature encoding", true},
      {"63 bytes", lines(f, "1.2.3", kDigest, text::base64_encode(std::string(63, 'x'))), "signature must be 64 bytes"},
      {"65 bytes", lines(f, "1.2.3", kDigest, text::base64_encode(std::string(65, 'x'))), "signature must be 64 bytes"},
  };
  // Each case runs with a good key and a bad one and must give the same message, which fails if
  // the key is ever decoded before the text.
  for (const auto& c : cases) {
    // A bad key as well: the text is looked at first.
    for (const std::string& key : {signer.public_key(), std::string("not a key")}) {
      auto r = verify_update_signature(kFile, key, c.text);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      EXPECT_EQ(r.error().causes().empty(), !c.caused) << c.name << ": " << r.error().to_string();
    }
  }
}

// The text is good throughout, so every failure comes from decoding the key or from the final
// check.
TEST_F(Signature, EveryFailureOfTheKey) {
  struct Case {
    std::string name, key, message;
    bool caused;
  };
  std::string p_bytes(32, '\xff');  // y = 2^255 - 1, above the prime
  // Clears the sign bit, leaving the largest 255-bit y, which is 18 above the prime.
  p_bytes[31] = '\x7f';
  // An empty key decodes to 0 bytes and fails on length, not on encoding. A 32-byte key takes 44
  // characters with one "=", so cutting at 43 removes only the padding. y = 1 gives x = 0, which
  // can't have its sign bit set; with the bit clear the key decodes, and the refusal comes from
  // libsodium instead.
  const std::vector<Case> cases = {
      {"empty", "", "release key must be 32 bytes", false},
      {"not base64", "not a key", "bad release key", true},
      {"without its padding", signer.public_key().substr(0, 43), "bad release key", true},
      {"31 bytes", text::base64_encode(std::string(31, 'k')), "release key must be 32 bytes", false},
      {"33 bytes", text::base64_encode(std::string(33, 'k')), "release key must be 32 bytes", false},
      {"a y with no point of the curve", key_of(2, 0), "bad release key", true},
      {"a y not below the prime", text::base64_encode(p_bytes), "bad release key", true},
      {"x of 0 with its sign bit set", key_of(1, 0x80), "bad release key", true},
      // The neutral point decodes, but a small-order key never verifies.
      {"a point of small order", key_of(1, 0), "the update isn't signed with Tavro's release key", false},
      {"another release key", ReleaseSigner().public_key(), "the update isn't signed with Tavro's release key", false},
  };
  for (const auto& c : cases) {
    auto r = verify_update_signature(kFile, c.key, text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().causes().empty(), !c.caused) << c.name << ": " << r.error().to_string();
  }
}

// The altered texts stay well formed, so they get past the parser and must be stopped by the
// signature check.
TEST_F(Signature, SignedContentThatDiffersInOneByteIsRefused) {
  const std::string refused = "the update isn't signed with Tavro's release key";
  const std::string f = first();
  std::string other_digest = kDigest;
  // Replaces an "8", and "e" is still a hex digit, so the format check passes.
  other_digest[40] = 'e';
  // The first two change the text and keep the signature. The other two keep the text and sign a
  // different message, as an altered file name in the text would already fail in the parser.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"version", lines(f, "1.2.4", kDigest, line4)},
      {"digest", lines(f, "1.2.3", other_digest, line4)},
      {"file name", lines(f, "1.2.3", kDigest, signer.sign_message(test::signed_message("tavro-launcher.exf", "1.2.3", kDigest)))},
      {"uppercase digest signed", lines(f, "1.2.3", kDigest,
                                        signer.sign_message(test::signed_message(kFile, "1.2.3", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF")))},
  };
  for (const auto& [name, t] : texts) {
    auto r = verify_update_signature(kFile, signer.public_key(), t);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().to_string(), refused) << name;
  }

  const std::string sig = *text::base64_decode(line4);
  // Flips one bit in each of the 64 bytes, a different position from byte to byte, so both halves
  // of the signature, R and S, are covered.
  for (std::size_t i = 0; i < sig.size(); ++i) {
    std::string changed = sig;
    changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
    // Encoding the changed bytes anew keeps the base64 canonical and the length right, so the
    // refusal can't come from the decoder.
    auto r = verify_update_signature(kFile, signer.public_key(), lines(f, "1.2.3", kDigest, text::base64_encode(changed)));
    ASSERT_FALSE(r.ok()) << "signature byte " << i;
    EXPECT_EQ(r.error().to_string(), refused) << "signature byte " << i;
  }

  const std::string key = *text::base64_decode(signer.public_key());
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::string changed = key;
    // For byte 31 this is bit 7, the sign of x; the flips in the other bytes change y.
    changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
    auto r = verify_update_signature(kFile, text::base64_encode(changed), text);
    ASSERT_FALSE(r.ok()) << "key byte " << i;
    // Both messages are right here: a changed y may have no point on the curve, or may name
    // another valid point that simply doesn't match the signature.
    EXPECT_TRUE(r.error().message() == refused || r.error().message() == "bad release key")
        << "key byte " << i << ": " << r.error().to_string();
  }
}

TEST_F(Signature, AnSPushedPastTheGroupOrderIsRefused) {
  // The same signature with L added to S verifies in lenient checkers.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The first 32 bytes are R, which stays as it is; S is the second half, in little-endian order
  // like L.
  std::string sig = *text::base64_decode(line4);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds byte by byte from the low end: 0xff + 0xed is 0x1ec, which stores 0xec and carries 1.
    // The cast keeps a negative char from being sign-extended.
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + L[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // S starts below L, so the sum is below 2L and fits 32 bytes. A carry left over would mean the
  // test built something other than S + L.
  ASSERT_EQ(carry, 0u);
  auto r = verify_update_signature(kFile, signer.public_key(), lines(first(), "1.2.3", kDigest, text::base64_encode(sig)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the update isn't signed with Tavro's release key");
}

// The 64 bytes of value 1 are only a filler of the right length. Parsing succeeds all the same, as
// it checks form and leaves the signature itself to verify_update_signature.
TEST(ReleaseSignatureText, ParsingAloneNeedsNoKey) {
  auto parsed = parse_release_signature("a.exe", "tavro-launcher-v1 a.exe\n1.0.1\n" + kDigest + "\n" +
                                                     text::base64_encode(std::string(64, '\1')));
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed->message(), "tavro-launcher-v1 a.exe\n1.0.1\n" + kDigest + "\n");
  EXPECT_EQ(parsed->signature, std::string(64, '\1'));
}

}  // namespace
}  // namespace tavro::update
