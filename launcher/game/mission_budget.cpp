/*
 * Keeps a per-community account of missions fetched ahead, in memory and in a JSON record that is
 * read at the first call needing it. A fetch asks `room` for a snapshot, charges each mission to
 * it with `take`, clears space with `make_room`, then reports through `begin`, `received` and
 * `placed`. The snapshot reserves nothing; only the reports and `make_room` change the account.
 * Everything is held on the steady clock and turned into wall time only in the record. Methods
 * ending in `_locked` expect the caller to hold `lock_`.
 */
#include "launcher/game/mission_budget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "common/json/record.h"
#include "launcher/core/log.h"
#include "launcher/game/mission_cache.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Measures how long ago `t` was on the steady clock and goes back as far on the wall clock. A `t`
// still to come has a negative age and so lands ahead of the wall clock, which the end of a spent
// hour relies on.
std::int64_t RunClocks::to_wall_ms(std::chrono::steady_clock::time_point t) const {
  const auto at = wall() - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady() - t);
  return std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point RunClocks::from_wall_ms(std::int64_t ms) const {
  const auto age = wall() - std::chrono::system_clock::time_point(milliseconds(ms));
  // An entry written at 12:00 and read at 12:20 lies 20 minutes back on this run's clock. Without
  // the floor at zero, one dated tomorrow would stay counted for a day and an hour.
  return steady() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(age, std::chrono::system_clock::duration::zero()));
}

constexpr auto json_fields(const MissionBudget::Kept*) {
  using namespace json;
  using K = MissionBudget::Kept;
  return fields(required("community", &K::community), required("path", &K::path), required("size", &K::size),
                required("modified", &K::modified));
}

namespace {

using Kept = MissionBudget::Kept;

// One download of the last hour as the record keeps it: when it began, on
// the wall clock.
struct SpentEntry {
  std::string community;
  std::int64_t at = 0;  // milliseconds since 1970
  std::uint64_t bytes = 0;
};
constexpr auto json_fields(const SpentEntry*) {
  using namespace json;
  return fields(required("community", &SpentEntry::community), required("at", &SpentEntry::at),
                required("bytes", &SpentEntry::bytes));
}

struct Record {
  std::vector<Kept> missions;
  std::vector<SpentEntry> downloads;
  std::optional<std::int64_t> all_spent_until;  // milliseconds since 1970
};
constexpr auto json_fields(const Record*) {
  using namespace json;
  return fields(required("missions", &Record::missions), defaulted("downloads", &Record::downloads),
                defaulted("all_spent_until", &Record::all_spent_until));
}

constexpr std::chrono::hours kHour{1};

constexpr const char* kHourSpent =
    "the launcher has fetched as much ahead from this community as it does in an hour, and fetches more once the "
    "hour is over";
constexpr const char* kCacheFull =
    "the missions the launcher keeps in Arma's mission cache for this community take all the room it gives them";

// Raw ticks of the file clock, whose epoch is up to the implementation: fit for comparing with
// another stamp, not for showing as a date.
std::int64_t file_time(const fs::file_time_type& t) { return t.time_since_epoch().count(); }

// The file as the record would keep it: a plain file (never followed
// through a link), its size and time.
std::optional<Kept> stamp(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  auto modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // The community stays empty here: `placed` fills it in, and `still_ours` doesn't look at it.
  return Kept{{}, file.string(), static_cast<std::uint64_t>(st.st_size), file_time(modified)};
}

// Compares size and time, not contents. A file that is gone has no stamp and so isn't ours either.
bool still_ours(const Kept& k) {
  auto now = stamp(k.path);
  return now && now->size == k.size && now->modified == k.modified;
}

// Whether the entry names a place the launcher puts missions: directly in
// the cache folder, under a valid mission name. A record edited, restored
// or copied from elsewhere may name anything.
bool in_cache(const Kept& k, const fs::path& cache_dir) {
  const fs::path path(k.path);
  // The comparison is of the paths as written, with nothing resolved: "cache/../x.pbo" has the
  // parent "cache/..", which differs from "cache". `cache_dir` must therefore be spelled as it was
  // when the file was placed.
  return path.parent_path() == cache_dir && valid_mission_file_name(path.filename().string());
}

// Stops at zero, since the unsigned difference would wrap to a huge allowance: 80 used of 100
// leaves 20, 120 used leaves 0.
std::uint64_t left(std::uint64_t limit, std::uint64_t used) { return used >= limit ? 0 : limit - used; }

}  // namespace

MissionBudget::MissionBudget(fs::path record, BudgetLimits limits, Clock now, RunClocks::Wall wall)
    : record_(std::move(record)), limits_(limits), clocks_{std::move(now), std::move(wall)} {}

void MissionBudget::load_locked() {
  if (loaded_) return;
  // Set before reading, so a record that fails to read is tried and logged once, not at every
  // call.
  loaded_ = true;
  std::error_code ec;
  // No record at all is a first start, with nothing spent; only one that exists and can't be read
  // costs the hour.
  if (fs::symlink_status(record_, ec).type() == fs::file_type::not_found) return;
  auto text = platform::read_file(record_);
  auto read = text ? json::from_text<Record>(*text) : Result<Record>(std::move(text).error());
  if (!read) {
    // Files it listed are no longer known as the launcher's: they are never
    // removed, which is the safe side. So is an hour with nothing fetched:
    // the downloads it held are not known either.
    all_spent_until_ = clocks_.steady() + kHour;
    core::log_warn_line("couldn't read " + record_.string() +
                        ", so the launcher forgets which missions it fetched ahead and fetches none for an hour: " +
                        read.error().to_string());
    return;
  }
  kept_ = std::move(read->missions);
  for (const SpentEntry& e : read->downloads)
    spent_.push_back({clocks_.from_wall_ms(e.at), e.community, e.bytes, next_id_++});
  // `forget_past_hour_locked` looks only at the front, so the oldest must come first whatever
  // order the record had.
  std::stable_sort(spent_.begin(), spent_.end(), [](const Spent& a, const Spent& b) { return a.at < b.at; });
  forget_past_hour_locked();
  if (read->all_spent_until) {
    // However the clock moved since, no longer than an hour from now.
    const auto wall_left = std::chrono::system_clock::time_point(milliseconds(*read->all_spent_until)) - clocks_.wall();
    // With 30 minutes left on the wall clock the mark is set 30 minutes ahead; with 25 hours left,
    // after the clock was put back a day, it is cut to one.
    const auto steady_left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall_left);
    if (steady_left > std::chrono::steady_clock::duration::zero())
      all_spent_until_ = clocks_.steady() + std::min<std::chrono::steady_clock::duration>(steady_left, kHour);
  }
}

Status MissionBudget::save_locked() {
  Record record{kept_, {}, std::nullopt};
  for (const Spent& s : spent_) record.downloads.push_back({s.community, clocks_.to_wall_ms(s.at), s.bytes});
  // Written along so that a start within the hour doesn't win a fresh one from the record, which
  // is readable again after this save.
  if (all_spent_until_ && clocks_.steady() < *all_spent_until_)
    record.all_spent_until = clocks_.to_wall_ms(*all_spent_until_);
  TAVRO_TRY(std::string text, json::to_compact(record));
  std::error_code ec;
  fs::create_directories(record_.parent_path(), ec);  // a failure shows in the save
  // `+=` changes the path it is applied to, hence the copy of `record_`.
  auto saved = platform::replace_file(record_, fs::path(record_) += ".tmp", text);
  if (!saved) return Error("keeping the record of the missions fetched ahead in " + record_.string(), saved.error());
  return {};
}

// Entries are appended in the order they begin, so the loop can stop at the first one younger than
// an hour. At exactly one hour an entry is dropped.
void MissionBudget::forget_past_hour_locked() {
  const auto now = clocks_.steady();
  while (!spent_.empty() && now - spent_.front().at >= kHour) spent_.pop_front();
}

MissionBudget::Room MissionBudget::room(const std::string& community, const std::set<fs::path>& listed) {
  std::lock_guard guard(lock_);
  load_locked();
  forget_past_hour_locked();
  std::uint64_t files = 0, bytes = 0;
  for (const Spent& s : spent_) {
    if (s.community != community) continue;
    ++files;
    bytes += s.bytes;
  }
  if (all_spent_until_ && clocks_.steady() < *all_spent_until_) {
    // Usage is set to the limits themselves, so that `left` gives zero for both whatever the
    // community.
    files = limits_.files_per_hour;
    bytes = limits_.bytes_per_hour;
  }
  // Only the files listed now stay whatever comes: the rest make room.
  std::uint64_t kept_files = 0, kept_bytes = 0;
  for (const Kept& k : kept_) {
    // Unlisted files count as free room because `make_room` can remove them. With 25 bytes allowed
    // and two files of 10, the room is 25 when neither is listed and 5 when both are.
    if (k.community != community || !listed.contains(k.path)) continue;
    ++kept_files;
    kept_bytes += k.size;
  }
  return Room{left(limits_.files_per_hour, files), left(limits_.bytes_per_hour, bytes),
              left(limits_.cache_files, kept_files), left(limits_.cache_bytes, kept_bytes)};
}

std::optional<std::string> MissionBudget::take(Room& room, std::uint64_t size) {
  // Both checks come before any subtraction, so a refusal leaves `room` as it was. A mission of
  // zero bytes still needs a download and a cache file.
  if (room.files < 1 || room.bytes < size) return kHourSpent;
  if (room.cache_files < 1 || room.cache_bytes < size) return kCacheFull;
  room.files -= 1;
  room.bytes -= size;
  room.cache_files -= 1;
  room.cache_bytes -= size;
  return std::nullopt;
}

Status MissionBudget::make_room(const std::string& community, std::uint64_t size, const std::set<fs::path>& listed,
                               const fs::path& cache_dir) {
  std::lock_guard guard(lock_);
  load_locked();
  // What names no place of the cache's is forgotten, never touched.
  const std::size_t before = kept_.size();
  std::erase_if(kept_, [&](const Kept& k) { return k.community == community && !in_cache(k, cache_dir); });
  bool changed = kept_.size() != before;
  auto over = [&] {
    // Starts from the file about to come, so the loop below ends with room for it and not merely
    // within the limits.
    std::uint64_t files = 1, bytes = size;
    for (const Kept& k : kept_) {
      if (k.community != community) continue;
      ++files;
      bytes += k.size;
    }
    return files > limits_.cache_files || bytes > limits_.cache_bytes;
  };
  while (over()) {
    auto oldest = std::find_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) { return k.community == community && !listed.contains(k.path); });
    // Only listed files are left. This still succeeds with the new file not fitting; turning it
    // down is up to `take`.
    if (oldest == kept_.end()) break;
    // A file that changed or vanished skips the unlink and only loses its entry. One that
    // disappears between the check and the unlink counts as removed.
    if (still_ours(*oldest) && ::unlink(oldest->path.c_str()) != 0 && errno != ENOENT)
      return Error("removing " + oldest->path, Error(platform::os_error_text(errno)));
    kept_.erase(oldest);
    changed = true;
  }
  return changed ? save_locked() : Status{};
}

Result<MissionBudget::Download> MissionBudget::begin(const std::string& community) {
  std::lock_guard guard(lock_);
  load_locked();
  forget_past_hour_locked();
  const Download download{next_id_++};
  // Counted whether or not the record can be kept: the caller then asks
  // for nothing.
  spent_.push_back({clocks_.steady(), community, 0, download.id});
  TAVRO_CHECK(save_locked());
  return download;
}

// `bytes` is the download's total and replaces the earlier figure. It counts towards the hour in
// which the download began; once that entry has been forgotten, nothing is recorded.
Status MissionBudget::received(Download download, std::uint64_t bytes) {
  std::lock_guard guard(lock_);
  auto it = std::find_if(spent_.begin(), spent_.end(), [&](const Spent& s) { return s.id == download.id; });
  if (it == spent_.end() || bytes == 0) return {};
  it->bytes = bytes;
  return save_locked();
}

// Takes no lock itself: `begin` and `received` each lock the mutex, which isn't recursive.
Status MissionBudget::spent(const std::string& community, std::uint64_t bytes) {
  TAVRO_TRY(Download download, begin(community));
  return received(download, bytes);
}

// To be called once the file is complete at its final path, as the size and time taken here are
// what `still_ours` later compares.
Status MissionBudget::placed(const std::string& community, const fs::path& file) {
  auto k = stamp(file);
  if (!k) return Error("the mission " + file.string() + " isn't in the cache any more");
  k->community = community;
  std::lock_guard guard(lock_);
  load_locked();
  // A path has one entry, whichever community placed it before. Placing it again moves it to the
  // newest end, so it is the last to make room.
  std::erase_if(kept_, [&](const Kept& old) { return old.path == k->path; });
  kept_.push_back(std::move(*k));
  return save_locked();
}

std::vector<fs::path> MissionBudget::kept(const std::string& community) {
  std::lock_guard guard(lock_);
  load_locked();
  std::vector<fs::path> out;
  for (const Kept& k : kept_)
    if (k.community == community) out.emplace_back(k.path);
  return out;
}

// One instance for each folder as spelled, so that callers share its lock and counts instead of
// overwriting each other's record. The reference stays valid as more folders are added.
MissionBudget& mission_budget(const fs::path& config_dir) {
  static std::mutex lock;
  static std::map<fs::path, std::unique_ptr<MissionBudget>> budgets;
  std::lock_guard guard(lock);
  auto& budget = budgets[config_dir];
  if (!budget) budget = std::make_unique<MissionBudget>(config_dir / "missions_fetched_ahead.json");
  return *budget;
}

}  // namespace tavro::game
