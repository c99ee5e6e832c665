#include "launcher/game/mission_budget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "common/json/record.h"
#include "launcher/core/log.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

constexpr auto json_fields(const MissionBudget::Kept*) {
  using namespace json;
  using K = MissionBudget::Kept;
  return fields(required("community", &K::community), required("path", &K::path), required("size", &K::size),
                required("modified", &K::modified));
}

namespace {

using Kept = MissionBudget::Kept;

struct KeptFile {
  std::vector<Kept> missions;
};
constexpr auto json_fields(const KeptFile*) {
  using namespace json;
  return fields(required("missions", &KeptFile::missions));
}

constexpr std::chrono::hours kHour{1};

constexpr const char* kHourSpent =
    "the launcher has fetched as much ahead from this community as it does in an hour, and fetches more once the "
    "hour is over";
constexpr const char* kCacheFull =
    "the missions the launcher keeps in Arma's mission cache for this community take all the room it gives them";

std::int64_t file_time(const fs::file_time_type& t) { return t.time_since_epoch().count(); }

// The file as the record would keep it: a plain file (never followed
// through a link), its size and time.
std::optional<Kept> stamp(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  auto modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return Kept{{}, file.string(), static_cast<std::uint64_t>(st.st_size), file_time(modified)};
}

bool still_ours(const Kept& k) {
  auto now = stamp(k.path);
  return now && now->size == k.size && now->modified == k.modified;
}

std::uint64_t left(std::uint64_t limit, std::uint64_t used) { return used >= limit ? 0 : limit - used; }

}  // namespace

MissionBudget::MissionBudget(fs::path record, BudgetLimits limits, Clock now)
    : record_(std::move(record)), limits_(limits), now_(std::move(now)) {}

void MissionBudget::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  std::error_code ec;
  if (!fs::exists(record_, ec)) return;
  auto text = platform::read_file(record_);
  auto read = text ? json::from_text<KeptFile>(*text) : Result<KeptFile>(std::move(text).error());
  if (!read) {
    // Files it listed are no longer known as the launcher's: they are never
    // removed, which is the safe side.
    core::log_warn_line("couldn't read " + record_.string() +
                        ", so the launcher forgets which missions it fetched ahead: " + read.error().to_string());
    return;
  }
  kept_ = std::move(read->missions);
}

Status MissionBudget::save_locked() {
  TAVRO_TRY(std::string text, json::to_compact(KeptFile{kept_}));
  std::error_code ec;
  fs::create_directories(record_.parent_path(), ec);  // a failure shows in the save
  auto saved = platform::replace_file(record_, fs::path(record_) += ".tmp", text);
  if (!saved) return Error("keeping the record of the missions fetched ahead in " + record_.string(), saved.error());
  return {};
}

void MissionBudget::forget_past_hour_locked() {
  const auto now = now_();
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
  // Only the files listed now stay whatever comes: the rest make room.
  std::uint64_t kept_files = 0, kept_bytes = 0;
  for (const Kept& k : kept_) {
    if (k.community != community || !listed.contains(k.path)) continue;
    ++kept_files;
    kept_bytes += k.size;
  }
  return Room{left(limits_.files_per_hour, files), left(limits_.bytes_per_hour, bytes),
              left(limits_.cache_files, kept_files), left(limits_.cache_bytes, kept_bytes)};
}

std::optional<std::string> MissionBudget::take(Room& room, std::uint64_t size) {
  if (room.files < 1 || room.bytes < size) return kHourSpent;
  if (room.cache_files < 1 || room.cache_bytes < size) return kCacheFull;
  room.files -= 1;
  room.bytes -= size;
  room.cache_files -= 1;
  room.cache_bytes -= size;
  return std::nullopt;
}

Status MissionBudget::make_room(const std::string& community, std::uint64_t size, const std::set<fs::path>& listed) {
  std::lock_guard guard(lock_);
  load_locked();
  auto over = [&] {
    std::uint64_t files = 1, bytes = size;
    for (const Kept& k : kept_) {
      if (k.community != community) continue;
      ++files;
      bytes += k.size;
    }
    return files > limits_.cache_files || bytes > limits_.cache_bytes;
  };
  bool changed = false;
  while (over()) {
    auto oldest = std::find_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) { return k.community == community && !listed.contains(k.path); });
    if (oldest == kept_.end()) break;
    if (still_ours(*oldest) && ::unlink(oldest->path.c_str()) != 0 && errno != ENOENT)
      return Error("removing " + oldest->path, Error(platform::os_error_text(errno)));
    kept_.erase(oldest);
    changed = true;
  }
  return changed ? save_locked() : Status{};
}

void MissionBudget::spent(const std::string& community, std::uint64_t bytes) {
  std::lock_guard guard(lock_);
  forget_past_hour_locked();
  spent_.push_back({now_(), community, bytes});
}

Status MissionBudget::placed(const std::string& community, const fs::path& file) {
  auto k = stamp(file);
  if (!k) return Error("the mission " + file.string() + " isn't in the cache any more");
  k->community = community;
  std::lock_guard guard(lock_);
  load_locked();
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

MissionBudget& mission_budget(const fs::path& config_dir) {
  static std::mutex lock;
  static std::map<fs::path, std::unique_ptr<MissionBudget>> budgets;
  std::lock_guard guard(lock);
  auto& budget = budgets[config_dir];
  if (!budget) budget = std::make_unique<MissionBudget>(config_dir / "missions_fetched_ahead.json");
  return *budget;
}

}  // namespace tavro::game
