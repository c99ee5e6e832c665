/*
 * Computes SHA-256 through OpenSSL, for bytes given in pieces or for a whole file. The constructor
 * starts the digest, update adds bytes in order and hex_digest finishes it, so that call comes
 * last and once per object. sha256_file_hex feeds a file through these steps in 64 KiB pieces.
 */
#include "launcher/game/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/text/encoding.h"
#include "launcher/platform/files.h"

namespace tavro::game {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &n);
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(out), n));
}

Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(platform::os_error_text(errno));
  Sha256 hash;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal came before any byte was read, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close can overwrite errno.
      int err = errno;
      ::close(fd);
      return Error(platform::os_error_text(err));
    }
    // End of file; an empty file gets here at once and gives the digest of no bytes.
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.hex_digest();
}

}  // namespace tavro::game
