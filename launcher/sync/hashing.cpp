#include "launcher/sync/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/text/encoding.h"
#include "launcher/core/errors.h"
#include "launcher/platform/files.h"

namespace tavro::sync {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256::Sha256() : impl_(new Impl) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }

Sha256::~Sha256() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &n);
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), n));
}

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One buffer per thread: a sync hashes file after file, and the status check
// and the download workers hash on threads of their own.
char* hash_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kHashReadSize]);
  return buffer.get();
}

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& file, const std::atomic<bool>& cancel) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Error(platform::os_error_text(errno));
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  char* buf = hash_buffer();
  Sha256 sha;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return core::cancelled();
    ssize_t n = ::read(f.fd, buf, kHashReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(platform::os_error_text(errno));
    }
    if (n == 0) break;
    sha.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return sha.digest();
}

}  // namespace tavro::sync
