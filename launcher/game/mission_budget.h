// How much the launcher may fetch ahead from one community: so many
// downloads and bytes an hour, and so much in Arma's mission cache of the
// files it put there itself. A community that lists new missions on every
// call, or missions that never download right, gets no more than this, in
// the background, however long the launcher runs and however often it is
// started again.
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

// The clocks of a record kept across runs: this run's steady clock, on which
// the launcher measures its hours and pauses, and the wall clock, on which
// the record writes them (a steady clock starts anew with the machine).
struct RunClocks {
  using Steady = std::function<std::chrono::steady_clock::time_point()>;
  using Wall = std::function<std::chrono::system_clock::time_point()>;
  Steady steady = [] { return std::chrono::steady_clock::now(); };
  Wall wall = [] { return std::chrono::system_clock::now(); };

  // A moment of this run as milliseconds of the wall clock since 1970.
  std::int64_t to_wall_ms(std::chrono::steady_clock::time_point t) const;
  // A moment the record wrote, on this run's steady clock; one ahead of the
  // wall clock now (the clock was put back) counts as now.
  std::chrono::steady_clock::time_point from_wall_ms(std::int64_t ms) const;
};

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
  using Clock = RunClocks::Steady;

  // `record`: the file that keeps, across runs, which files the launcher put
  // in the cache, oldest first, and the last hour's downloads. A record that
  // can't be read counts the hour as spent for every community (a community
  // must not win a fresh hour from it) and forgets its files, which are then
  // never removed.
  explicit MissionBudget(std::filesystem::path record, BudgetLimits limits = {},
                         Clock now = [] { return std::chrono::steady_clock::now(); },
                         RunClocks::Wall wall = [] { return std::chrono::system_clock::now(); });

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

  // Before a download of `size` bytes into `cache_dir`: the oldest files the
  // community's missions put in the cache, not listed now, leave it until
  // the new one fits. Only a plain file directly in `cache_dir` under a
  // valid mission name, unchanged since it was put there, is ever removed:
  // an entry naming anything else (a file elsewhere, a folder, a link, a
  // file the game or the player wrote since) is forgotten.
  Status make_room(const std::string& community, std::uint64_t size, const std::set<std::filesystem::path>& listed,
                   const std::filesystem::path& cache_dir);

  // A download from the community begins: it counts, and is in the record,
  // before anything is asked for. Its bytes follow with `received`.
  struct Download {
    std::uint64_t id = 0;
  };
  Result<Download> begin(const std::string& community);
  Status received(Download download, std::uint64_t bytes);
  // One download that received `bytes`, whatever its outcome.
  Status spent(const std::string& community, std::uint64_t bytes);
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
    std::uint64_t id = 0;
  };

 private:
  void load_locked();
  Status save_locked();
  void forget_past_hour_locked();

  std::filesystem::path record_;
  BudgetLimits limits_;
  RunClocks clocks_;
  std::mutex lock_;
  bool loaded_ = false;
  std::vector<Kept> kept_;   // oldest first
  std::deque<Spent> spent_;  // the last hour's downloads, oldest first
  std::uint64_t next_id_ = 1;
  // Until when every community's hour counts as spent: the record couldn't
  // be read, so what it held is not known.
  std::optional<std::chrono::steady_clock::time_point> all_spent_until_;
};

// The process's budget, its record in the configuration folder.
MissionBudget& mission_budget(const std::filesystem::path& config_dir);

}  // namespace tavro::game
