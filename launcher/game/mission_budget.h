// How much the launcher may fetch ahead from one community: so many
// downloads and bytes an hour, and so much in Arma's mission cache of the
// files it put there itself. A community that lists new missions on every
// call, or missions that never download right, gets no more than this, in
// the background, however long the launcher runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavro::game {

// Limits a real community never meets: a week of sessions with a few
// missions each is some 60 files of a few tens of MB, all of which fit in
// one hour and in the cache at once.
struct BudgetLimits {
  std::uint32_t files_per_hour = 64;          // downloads begun, whatever their outcome
  std::uint64_t bytes_per_hour = 2ull << 30;  // body bytes received
  std::uint32_t cache_files = 256;            // files the launcher put in the cache
  std::uint64_t cache_bytes = 4ull << 30;
};

class MissionBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `record`: the file that keeps, across runs, which files the launcher put
  // in the cache, oldest first.
  explicit MissionBudget(std::filesystem::path record, BudgetLimits limits = {},
                         Clock now = [] { return std::chrono::steady_clock::now(); });

  // What a community may still fetch: the hour's downloads and bytes, and
  // the room in the cache once the oldest files it put there that are not
  // listed now (`listed`: their full paths) are gone.
  struct Room {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t cache_files = 0;
    std::uint64_t cache_bytes = 0;
  };
  Room room(const std::string& community, const std::set<std::filesystem::path>& listed);
  // Why a mission of `size` bytes doesn't fit `room`, in the player's words;
  // none when it does, and `room` is then what is left after it.
  static std::optional<std::string> take(Room& room, std::uint64_t size);

  // Before a download of `size` bytes: the oldest files the community's
  // missions put in the cache, not listed now, leave it until the new one
  // fits. A file changed since it was put there (by the game, by the
  // player) is not the launcher's any more: it is forgotten, never removed.
  Status make_room(const std::string& community, std::uint64_t size, const std::set<std::filesystem::path>& listed);
  // One download that received `bytes`, whatever its outcome.
  void spent(const std::string& community, std::uint64_t bytes);
  // A file a download of the community's put in the cache.
  Status placed(const std::string& community, const std::filesystem::path& file);

  // The files the record holds as the community's, oldest first.
  std::vector<std::filesystem::path> kept(const std::string& community);

  struct Kept {
    std::string community;
    std::string path;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // the file's time as the file system keeps it
  };
  struct Spent {
    std::chrono::steady_clock::time_point at;
    std::string community;
    std::uint64_t bytes = 0;
  };

 private:
  void load_locked();
  Status save_locked();
  void forget_past_hour_locked();

  std::filesystem::path record_;
  BudgetLimits limits_;
  Clock now_;
  std::mutex lock_;
  bool loaded_ = false;
  std::vector<Kept> kept_;    // oldest first
  std::deque<Spent> spent_;   // the last hour's downloads, oldest first
};

// The process's budget, its record in the configuration folder.
MissionBudget& mission_budget(const std::filesystem::path& config_dir);

}  // namespace tavro::game
