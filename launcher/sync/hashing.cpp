#include "launcher/sync/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <numeric>

#include "common/text/encoding.h"
#include "launcher/core/errors.h"
#include "launcher/platform/files.h"

namespace tavro::sync {

namespace {

// SHA-256 as fetched once from OpenSSL's provider. Naming it by EVP_sha256()
// at every start makes OpenSSL look the algorithm up again (its name, its
// provider, its methods), which cost about twice what hashing a 4 KiB file
// costs, for every file of a first sync.
const EVP_MD* sha256_method() {
  // Held for the life of the process.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method ? method : EVP_sha256();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256::Sha256() : impl_(new Impl) { EVP_DigestInit_ex2(impl_->ctx, sha256_method(), nullptr); }

Sha256::~Sha256() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

void Sha256::reset() { EVP_DigestInit_ex2(impl_->ctx, sha256_method(), nullptr); }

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

Result<std::uint64_t> sha256_add_file(Sha256& sha, const std::filesystem::path& file, std::uint64_t length,
                                      const std::atomic<bool>& cancel) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Error(platform::os_error_text(errno));
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  char* buf = hash_buffer();
  std::uint64_t added = 0;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return core::cancelled();
    if (added == length) break;
    ssize_t n = ::read(f.fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(kHashReadSize, length - added)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(platform::os_error_text(errno));
    }
    if (n == 0) break;
    sha.update(std::string_view(buf, static_cast<std::size_t>(n)));
    added += static_cast<std::uint64_t>(n);
  }
  return added;
}

Result<std::string> sha256_file(const std::filesystem::path& file, const std::atomic<bool>& cancel) {
  Sha256 sha;
  TAVRO_CHECK(sha256_add_file(sha, file, UINT64_MAX, cancel));
  return sha.digest();
}

namespace {
// How often a caller waiting for a helper's digest looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelPoll{20};
}  // namespace

HashAhead::HashAhead(std::vector<std::filesystem::path> files, const std::atomic<bool>& cancel, ThreadBudget& budget,
                     const std::vector<std::uint64_t>& sizes)
    : files_(std::move(files)),
      cancel_(cancel),
      budget_(budget),
      order_(files_.size()),
      claimed_(files_.size()),
      results_(files_.size()) {
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  // The largest first: the last files hashed are then small, and no core
  // waits long on another's last file.
  if (sizes.size() == files_.size())
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  // The helpers start at once: the caller may be busy elsewhere before it
  // asks for the first digest.
  if (files_.size() > 1) add_helpers();
}

HashAhead::~HashAhead() {
  budget_.withdraw(helpers_);
  abandon_ = true;
  helpers_.wait();
}

void HashAhead::add_helpers() {
  // As many helpers as the budget has, or as files are left beside the
  // caller's; those the budget has no room for yet join as others end.
  const std::size_t wanted = std::min(budget_.size(), files_.size() - 1);
  for (; asked_ < wanted && next_.load(std::memory_order_relaxed) < files_.size(); ++asked_)
    budget_.run_soon(helpers_, [this] { helper(); });
}

void HashAhead::hash(std::size_t k, const std::atomic<bool>& cancel, std::size_t wanted) {
  auto digest = sha256_file(files_[k], cancel);
  bool notify;
  {
    std::lock_guard g(lock_);
    results_[k].emplace(std::move(digest));
    notify = waiting_for_ == k && k != wanted;
  }
  if (notify) done_.notify_one();
}

bool HashAhead::hash_next(const std::atomic<bool>& cancel, std::size_t wanted) {
  for (std::size_t at = next_.fetch_add(1); at < files_.size(); at = next_.fetch_add(1)) {
    std::size_t k = order_[at];
    if (claimed_[k].exchange(true)) continue;  // the caller took it out of turn
    hash(k, cancel, wanted);
    return true;
  }
  return false;
}

void HashAhead::helper() {
  while (!abandon_.load(std::memory_order_relaxed) && hash_next(abandon_, SIZE_MAX)) {
  }
}

Result<std::string> HashAhead::take(std::size_t k) {
  // Helpers that came free since the last file join in.
  if (files_.size() > 1) add_helpers();
  // Nobody has taken it yet: hashed here, now.
  if (!claimed_[k].exchange(true)) hash(k, cancel_, k);
  std::unique_lock g(lock_);
  waiting_for_ = k;
  while (!results_[k]) {
    if (cancel_.load(std::memory_order_relaxed)) abandon_ = true;
    // A helper has it: rather than wait, the caller hashes the next file
    // nobody has taken.
    g.unlock();
    bool hashed = hash_next(cancel_, k);
    g.lock();
    if (!hashed && !results_[k]) done_.wait_for(g, kCancelPoll);
  }
  waiting_for_ = SIZE_MAX;
  Result<std::string> out = std::move(*results_[k]);
  results_[k].reset();
  return out;
}

}  // namespace tavro::sync
