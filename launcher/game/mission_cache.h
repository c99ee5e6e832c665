// Arma 3's mission cache ("MPMissionsCache" in the game's Local AppData):
// which of the sessions' missions already sit there, checked by size and
// SHA-256, and the downloads that put the missing ones there ahead of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::game {

// One mission the cache may hold.
struct MissionFile {
  std::string filename;
  std::string sha256;  // lower-case hex
  std::int64_t session_id = 0;
  std::uint64_t size = 0;
};

// "Arma 3/MPMissionsCache" below the Local AppData folder, when its
// "Arma 3" folder exists; nothing is created.
std::optional<std::filesystem::path> missions_cache_dir(const std::filesystem::path& local_app_data);

// A plain ".pbo" name of at most 200 bytes: no leading ".", no "..", no
// control characters and none of the characters Windows refuses in names.
bool valid_mission_file_name(std::string_view name);

// The digests of mission files hashed before, by path, size and
// modification time. However many missions are listed, a file is hashed
// again only when its size or time changed: entries are never dropped to make
// room, only those of files that are gone or changed, looked for each time
// the memo has doubled since it was last tidied (so it holds about as many
// entries as the cache holds files it was asked about).
class VerifiedMissions {
 public:
  // The memo is first tidied at this many entries.
  static constexpr std::size_t kFirstTidy = 256;
  struct Entry {
    std::uint64_t size = 0;
    std::optional<std::filesystem::file_time_type> modified;
    std::string sha256;
  };
  std::optional<std::string> lookup(const std::filesystem::path& path, std::uint64_t size,
                                    const std::optional<std::filesystem::file_time_type>& modified);
  void insert(const std::filesystem::path& path, Entry entry);
  std::size_t size() const;

 private:
  // Drops the entries whose file is gone or no longer has their size and time.
  void tidy();

  mutable std::mutex lock_;
  std::map<std::filesystem::path, Entry> entries_;
  std::size_t tidy_at_ = kFirstTidy;
};

// The process's memo.
VerifiedMissions& verified_missions();

// Whether the cache holds the mission: a regular file of the listed size
// whose digest is the listed one. A file whose size and time are unchanged
// since it was hashed is judged by the remembered digest.
bool is_mission_cached(const std::filesystem::path& cache_dir, const MissionFile& mission,
                       VerifiedMissions& memo = verified_missions());

}  // namespace tavro::game
