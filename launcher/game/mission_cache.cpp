/*
 * Judges whether a mission file on disk is the listed one, cheapest test first: file kind, size,
 * then SHA-256 digest. Digests go into a mutex-guarded memo and count again only while the file's
 * size and modification time still match. Hashing runs outside that lock, so two threads may hash
 * the same file at once, and the later insert replaces the earlier.
 */
#include "launcher/game/mission_cache.h"

#include <algorithm>

#include "common/text/text.h"
#include "launcher/sync/hashing.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

namespace {

// The largest mission name the cache takes, in bytes.
constexpr std::size_t kMaxMissionName = 200;

// Takes code points, not bytes: "É" is C3 89 in UTF-8, and its second byte alone would fall in the
// refused 7F to 9F range.
bool refused_in_name(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  return std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos;
}

std::optional<fs::file_time_type> modified_time(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

std::optional<fs::path> missions_cache_dir(const fs::path& local_app_data) {
  fs::path arma = local_app_data / "Arma 3";
  if (!platform::is_existing_dir(arma)) return std::nullopt;
  return arma / "MPMissionsCache";
}

bool valid_mission_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxMissionName || !text::is_utf8(name)) return false;
  // The length test comes first because `size() - 4` would wrap round for a shorter name and make
  // `substr` throw.
  if (name.size() < 4 || text::ascii_lower(name.substr(name.size() - 4)) != ".pbo") return false;
  if (name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size();)
    if (refused_in_name(text::next_code_point(name, i))) return false;
  return true;
}

std::optional<std::string> VerifiedMissions::lookup(const fs::path& path, std::uint64_t size,
                                                    const std::optional<fs::file_time_type>& modified) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(path);
  // Two empty optionals compare equal, so without the `!modified` test an entry stored without a
  // time would match on size alone.
  if (it == entries_.end() || it->second.size != size || !modified || it->second.modified != modified)
    return std::nullopt;
  return it->second.sha256;
}

void VerifiedMissions::insert(const fs::path& path, Entry entry) {
  std::lock_guard guard(lock_);
  if (entries_.size() >= tidy_at_) {
    tidy();
    // With 300 entries left the next tidy comes at 600; with 100 left it comes at 256, not 200.
    tidy_at_ = std::max(kFirstTidy, 2 * entries_.size());
  }
  entries_[path] = std::move(entry);
}

std::size_t VerifiedMissions::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

// The caller holds `lock_`, which isn't recursive, so nothing here may call the locking methods.
// Other users of the memo wait while the files are looked at.
void VerifiedMissions::tidy() {
  std::erase_if(entries_, [](const auto& e) {
    std::error_code ec;
    auto status = fs::status(e.first, ec);
    if (ec || !fs::is_regular_file(status)) return true;
    auto size = fs::file_size(e.first, ec);
    return ec || size != e.second.size || modified_time(e.first) != e.second.modified;
  });
}

VerifiedMissions& verified_missions() {
  static VerifiedMissions memo;
  return memo;
}

bool is_mission_cached(const fs::path& cache_dir, const MissionFile& mission, VerifiedMissions& memo) {
  fs::path path = cache_dir / mission.filename;
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  std::uint64_t size = fs::file_size(path, ec);
  if (ec || size != mission.size) return false;
  // Read before hashing: if the file is rewritten meanwhile and gets a new time, the entry carries
  // the old one and won't match later.
  auto modified = modified_time(path);
  if (auto known = memo.lookup(path, size, modified)) return *known == mission.sha256;
  static const std::atomic<bool> never{false};
  auto digest = sync::sha256_file(path, never);
  if (!digest) return false;
  // Kept even when the digest is the wrong one, so a mismatched file isn't hashed again at each
  // check.
  memo.insert(path, {size, modified, *digest});
  return *digest == mission.sha256;
}

}  // namespace tavro::game
