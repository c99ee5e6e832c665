#include "launcher/game/mission_prefetch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "common/text/text.h"
#include "launcher/core/log.h"
#include "launcher/sync/hashing.h"
#include "launcher/game/steam.h"
#include "launcher/platform/files.h"
#include "launcher/service/rest.h"

namespace tavro::game {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr const char* kPartSuffix = ".tavro-part";

// The mission as the cache knows it, when it can be checked at all.
std::optional<MissionFile> mission_file(const service::Session& session, const service::SessionMission& m) {
  if (!m.filename || !m.size || !m.sha256 || m.installed != true) return std::nullopt;
  if (!valid_mission_file_name(*m.filename)) return std::nullopt;
  return MissionFile{*m.filename, text::ascii_lower(*m.sha256), session.id, *m.size};
}

Error os_error(int err) { return Error(platform::os_error_text(err)); }

// Reads the reply into the open part file, hashing as it goes, and closes it.
Status receive(service::OpenReply& reply, int fd, const MissionFile& m, const service::StopCheck& stop,
               std::uint64_t& received) {
  sync::Sha256 hash;
  std::vector<char> buffer(kPiece);
  for (;;) {
    // One byte past the listed size is enough to know the server sent more.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), m.size - received + 1));
    TAVRO_TRY(std::size_t n, reply.read(buffer.data(), want, stop));
    if (n == 0) break;
    received += n;
    if (received > m.size) return Error("the server sent more than the " + std::to_string(m.size) + " bytes it listed");
    std::string_view piece(buffer.data(), n);
    hash.update(piece);
    TAVRO_CHECK(platform::write_all(fd, piece));
  }
  if (::fsync(fd) != 0) return os_error(errno);
  if (received != m.size || hash.digest() != m.sha256) return Error("the download doesn't match the server's file");
  return {};
}

// "<name>.<process>-<thread>": a download's part file is its own, whoever
// else downloads the same mission into the same cache (another launcher on
// the same game, another thread of this one).
std::string part_owner() {
  return std::to_string(::getpid()) + "-" + std::to_string(::gettid());
}

// The process whose id a part file of `name` carries, when it is one.
std::optional<pid_t> part_process(std::string_view file, std::string_view name) {
  if (!file.starts_with(name) || !file.ends_with(kPartSuffix)) return std::nullopt;
  file.remove_prefix(name.size());
  file.remove_suffix(std::string_view(kPartSuffix).size());
  if (!file.starts_with('.')) return std::nullopt;
  file.remove_prefix(1);
  const std::size_t dash = file.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  long pid = 0, tid = 0;
  auto [p_end, p_ec] = std::from_chars(file.data(), file.data() + dash, pid);
  auto [t_end, t_ec] = std::from_chars(file.data() + dash + 1, file.data() + file.size(), tid);
  if (p_ec != std::errc() || t_ec != std::errc() || p_end != file.data() + dash ||
      t_end != file.data() + file.size() || pid <= 0 || tid <= 0)
    return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Part files of the mission left by processes that ended during their
// download: nobody will finish them. Those of a running process (this one
// or another user's, which answers "not permitted") stay.
void remove_abandoned_parts(const fs::path& cache_dir, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    auto pid = part_process(file, name);
    if (pid && ::kill(*pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// Steps that leave a part file behind on failure; the caller removes it.
Result<Placed> save(service::OpenReply& reply, const fs::path& cache_dir, const fs::path& part, const MissionFile& m,
                    VerifiedMissions& memo, const service::StopCheck& stop, std::uint64_t& received) {
  // Its own name, made anew: a file of that name can only be one this
  // thread failed to remove earlier.
  ::unlink(part.c_str());
  TAVRO_TRY(int fd, platform::open_temp_for_writing(part, O_EXCL));
  Status got = receive(reply, fd, m, stop, received);
  if (::close(fd) != 0 && got) return os_error(errno);
  TAVRO_CHECK(got);
  // Another download put the finished file in place meanwhile: it stays.
  if (is_mission_cached(cache_dir, m, memo)) {
    ::unlink(part.c_str());
    return Placed::found;
  }
  std::error_code ec;
  fs::rename(part, cache_dir / m.filename, ec);
  if (ec) return Error(ec.message());
  return Placed::fetched;
}

// The "missions-cached" event: the files a pass fetched, and its sessions
// with the marks they have once it is over.
struct MissionsCached {
  std::vector<std::string> fetched;
  std::vector<service::Session> sessions;
};
constexpr auto json_fields(const MissionsCached*) {
  using namespace json;
  return fields(required("fetched", &MissionsCached::fetched), required("sessions", &MissionsCached::sessions));
}

// Ends the pass's hold on the process's one pass however it ends.
struct PassSlot {
  core::AppState& state;
  const core::CancelFlag& cancel;
  ~PassSlot() { state.end_prefetch(cancel); }
};

// Where the listed missions to fetch have their place in the cache.
std::set<fs::path> listed_paths(const fs::path& cache_dir, const std::vector<MissionFile>& ahead) {
  std::set<fs::path> out;
  for (const MissionFile& m : ahead) out.insert(cache_dir / m.filename);
  return out;
}

bool same_listing(const MissionFile& a, const MissionFile& b) {
  return a.filename == b.filename && a.size == b.size && a.sha256 == b.sha256;
}

using Pause = FailedMissions::Pause;
using Time = std::chrono::steady_clock::time_point;

// Shown for a mission not tried yet while every failure held still waits.
constexpr const char* kWaitsItsTurn = "many other missions failed to download ahead, so this one waits its turn";

bool waits(const Pause& p, Time now) { return now < p.until; }

// One more failure: 5, 10, 20, 40 minutes, then the longest pause from the
// fifth on.
void lengthen(Pause& p, Time now, const std::string& error) {
  p.failures = std::min(p.failures + 1, 5u);
  p.until = now + std::min<std::chrono::minutes>(FailedMissions::kFirstPause * (1 << (p.failures - 1)),
                                                 FailedMissions::kLongestPause);
  p.error = error;
}

// Room for one more entry: when the map is full, the entry whose pause ended
// first goes. False when every entry still waits.
template <class Map>
bool make_room(Map& map, Time now) {
  if (map.size() < FailedMissions::kMaxEntries) return true;
  auto over = map.end();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (!waits(it->second, now) && (over == map.end() || it->second.until < over->second.until)) over = it;
  if (over == map.end()) return false;
  map.erase(over);
  return true;
}

}  // namespace

namespace {

// A pause as the record keeps it, its end on the wall clock. A session's
// has no name.
struct PauseEntry {
  std::int64_t session = 0;
  std::string name;
  unsigned failures = 0;
  std::int64_t until = 0;  // milliseconds since 1970
  std::string error;
  unsigned fresh = 0;
};
constexpr auto json_fields(const PauseEntry*) {
  using namespace json;
  return fields(required("session", &PauseEntry::session), defaulted("name", &PauseEntry::name),
                required("failures", &PauseEntry::failures), required("until", &PauseEntry::until),
                required("error", &PauseEntry::error), defaulted("fresh", &PauseEntry::fresh));
}
struct PausesRecord {
  std::vector<PauseEntry> missions;
  std::vector<PauseEntry> sessions;
};
constexpr auto json_fields(const PausesRecord*) {
  using namespace json;
  return fields(required("missions", &PausesRecord::missions), required("sessions", &PausesRecord::sessions));
}

// A pause as this run holds it: however the clock moved since it was
// written, it ends within the longest pause from now, and its counts stay
// within what a run makes.
Pause from_entry(const PauseEntry& e, const RunClocks& clocks) {
  const auto left = std::chrono::system_clock::time_point(std::chrono::milliseconds(e.until)) - clocks.wall();
  const auto steady_left = std::min<std::chrono::steady_clock::duration>(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), FailedMissions::kLongestPause);
  return {std::min(e.failures, 5u), clocks.steady() + steady_left, e.error,
          std::min(e.fresh, FailedMissions::kFreshTries - 1)};
}

PauseEntry to_entry(std::int64_t session, std::string name, const Pause& p, const RunClocks& clocks) {
  return {session, std::move(name), p.failures, clocks.to_wall_ms(p.until), p.error, p.fresh};
}

}  // namespace

FailedMissions::FailedMissions(Clock now, std::optional<fs::path> record, RunClocks::Wall wall)
    : clocks_{std::move(now), std::move(wall)}, record_(std::move(record)) {
  load();
}

void FailedMissions::load() {
  if (!record_) return;
  std::error_code ec;
  if (fs::symlink_status(*record_, ec).type() == fs::file_type::not_found) return;
  auto text = platform::read_file(*record_);
  auto read = text ? json::from_text<PausesRecord>(*text) : Result<PausesRecord>(std::move(text).error());
  if (!read) {
    // The hour's budget, kept apart, still bounds what is tried again.
    core::log_warn_line("couldn't read " + record_->string() +
                        ", so missions that failed to download ahead may be tried again at once: " +
                        read.error().to_string());
    return;
  }
  for (const PauseEntry& e : read->missions)
    if (missions_.size() < kMaxEntries) missions_.emplace(MissionKey{e.session, text::ascii_lower(e.name)}, from_entry(e, clocks_));
  for (const PauseEntry& e : read->sessions)
    if (sessions_.size() < kMaxEntries) sessions_.emplace(e.session, from_entry(e, clocks_));
}

void FailedMissions::save_locked() const {
  if (!record_) return;
  PausesRecord record;
  for (const auto& [k, p] : missions_) record.missions.push_back(to_entry(k.first, k.second, p, clocks_));
  for (const auto& [session, p] : sessions_) record.sessions.push_back(to_entry(session, {}, p, clocks_));
  auto text = json::to_compact(record);
  Status saved = text ? platform::replace_file(*record_, fs::path(*record_) += ".tmp", *text) : Status(text.error());
  if (!saved)
    core::log_warn_line("couldn't keep the pauses of missions fetched ahead in " + record_->string() + ": " +
                        saved.error().to_string());
}

FailedMissions::MissionKey FailedMissions::key(const MissionFile& m) {
  return {m.session_id, text::ascii_lower(m.filename)};
}

std::optional<std::string> FailedMissions::paused(const MissionFile& mission) const {
  auto now = clocks_.steady();
  std::lock_guard guard(lock_);
  if (auto it = missions_.find(key(mission)); it != missions_.end()) {
    if (waits(it->second, now)) return it->second.error;
    return std::nullopt;
  }
  // A name not held: its session may wait, or every failure held.
  if (auto s = sessions_.find(mission.session_id); s != sessions_.end() && waits(s->second, now))
    return s->second.error;
  if (missions_.size() >= kMaxEntries &&
      std::all_of(missions_.begin(), missions_.end(), [&](const auto& e) { return waits(e.second, now); }))
    return kWaitsItsTurn;
  return std::nullopt;
}

void FailedMissions::failed(const MissionFile& mission, const std::string& error) {
  auto now = clocks_.steady();
  std::lock_guard guard(lock_);
  auto it = missions_.find(key(mission));
  if (it == missions_.end()) {
    // A new name counts against its session's tries.
    auto s = sessions_.find(mission.session_id);
    if (s == sessions_.end() && make_room(sessions_, now)) s = sessions_.emplace(mission.session_id, Pause{}).first;
    if (s != sessions_.end() && ++s->second.fresh >= kFreshTries) {
      s->second.fresh = 0;
      lengthen(s->second, now, error);
    }
    // Full of missions that all still wait: this one waits with them
    // (`paused` says so) and is not held.
    if (!make_room(missions_, now)) return save_locked();
    it = missions_.emplace(key(mission), Pause{}).first;
  }
  lengthen(it->second, now, error);
  save_locked();
}

void FailedMissions::fetched(const MissionFile& mission) {
  // The session's own count stays: one good name listed first must not
  // give every other new name of the session its tries again.
  std::lock_guard guard(lock_);
  if (missions_.erase(key(mission)) > 0) save_locked();
}

void FailedMissions::found_in_cache(const MissionFile& mission) {
  std::lock_guard guard(lock_);
  if (missions_.erase(key(mission)) > 0) save_locked();
}

FailedMissions& failed_missions(const fs::path& config_dir) {
  static std::mutex lock;
  static std::map<fs::path, std::unique_ptr<FailedMissions>> records;
  std::lock_guard guard(lock);
  auto& failures = records[config_dir];
  if (!failures)
    failures = std::make_unique<FailedMissions>([] { return std::chrono::steady_clock::now(); },
                                                config_dir / "missions_failed_ahead.json");
  return *failures;
}

std::optional<fs::path> arma_missions_cache(const std::optional<std::string>& arma_exe) {
  auto local = known_folder(KnownFolder::local_app_data, arma_exe);
  if (!local) return std::nullopt;
  return missions_cache_dir(*local);
}

void mark_cached_missions(const std::optional<fs::path>& cache_dir, std::vector<service::Session>& sessions,
                          VerifiedMissions& memo, FailedMissions* failures, MissionBudget* budget,
                          const std::string& community) {
  auto paused = [&](const MissionFile& m) { return failures ? failures->paused(m) : std::nullopt; };
  std::vector<MissionFile> ahead;
  if (cache_dir) ahead = missions_to_prefetch(sessions);
  // What the budget holds back, in the order a pass goes: the missions it
  // would fetch take their share before the ones after them.
  std::vector<std::optional<std::string>> held(ahead.size());
  if (budget && !ahead.empty()) {
    MissionBudget::Room room = budget->room(community, listed_paths(*cache_dir, ahead));
    for (std::size_t i = 0; i < ahead.size(); ++i)
      if (!is_mission_cached(*cache_dir, ahead[i], memo) && !paused(ahead[i]))
        held[i] = MissionBudget::take(room, ahead[i].size);
  }
  for (auto& session : sessions) {
    for (auto& m : session.missions) {
      m.cached.reset();
      m.prefetch.reset();
      m.prefetch_error.reset();
      if (!cache_dir) continue;
      auto file = mission_file(session, m);
      if (!file) continue;
      m.cached = is_mission_cached(*cache_dir, *file, memo);
      if (*m.cached) {
        if (failures) failures->found_in_cache(*file);
      } else if (file->size > kMaxPrefetchBytes) {
        m.prefetch = kPrefetchTooLarge;
      } else if (auto error = paused(*file)) {
        m.prefetch = kPrefetchFailed;
        m.prefetch_error = std::move(*error);
      } else if (auto a = std::find_if(ahead.begin(), ahead.end(),
                                       [&](const MissionFile& a) { return same_listing(a, *file); });
                 a != ahead.end()) {
        const auto& why = held[static_cast<std::size_t>(a - ahead.begin())];
        m.prefetch = why ? kPrefetchHeld : kPrefetchDownloading;
        m.prefetch_error = why;
      }
    }
  }
}

std::vector<MissionFile> missions_to_prefetch(const std::vector<service::Session>& sessions) {
  std::vector<MissionFile> out;
  std::set<std::string> names;
  for (const auto& session : sessions) {
    for (const auto& m : session.missions) {
      auto file = mission_file(session, m);
      if (!file || file->size > kMaxPrefetchBytes) continue;
      if (names.insert(text::ascii_lower(file->filename)).second) out.push_back(std::move(*file));
    }
  }
  return out;
}

Result<Placed> download_mission(const service::ApiClient& api, const fs::path& cache_dir, const MissionFile& m,
                                VerifiedMissions& memo, const service::StopCheck& stop, std::uint64_t* received) {
  std::uint64_t got = 0;
  struct Count {
    std::uint64_t& got;
    std::uint64_t* out;
    ~Count() {
      if (out) *out = got;
    }
  } count{got, received};
  TAVRO_TRY(service::OpenReply sent, service::download_session_mission(api, m.session_id, m.filename, stop));
  TAVRO_TRY(service::OpenReply reply, service::check_response(std::move(sent), "the mission " + m.filename));
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return Error("creating " + cache_dir.string(), Error(ec.message()));
  remove_abandoned_parts(cache_dir, m.filename);

  fs::path part = cache_dir / (m.filename + "." + part_owner() + kPartSuffix);
  auto placed = save(reply, cache_dir, part, m, memo, stop, got);
  if (!placed) {
    fs::remove(part, ec);
    return placed.error().context("saving " + m.filename);
  }
  if (*placed == Placed::fetched) {
    fs::path target = cache_dir / m.filename;
    auto size = fs::file_size(target, ec);
    auto modified = fs::last_write_time(target, ec);
    if (!ec) memo.insert(target, {size, modified, m.sha256});
  }
  return placed;
}

PrefetchResult refresh_mission_cache(const service::ApiClient& api, const fs::path& cache_dir,
                                     const std::vector<service::Session>& sessions, MissionBudget& budget,
                                     VerifiedMissions& memo, FailedMissions& failures,
                                     const service::StopCheck& stop) {
  PrefetchResult result;
  const std::vector<MissionFile> ahead = missions_to_prefetch(sessions);
  const std::set<fs::path> listed = listed_paths(cache_dir, ahead);
  const std::string& community = api.base_url;
  for (const auto& m : ahead) {
    if (stop && stop()) {
      result.cancelled = true;
      break;
    }
    if (is_mission_cached(cache_dir, m, memo)) {
      failures.found_in_cache(m);
      continue;
    }
    if (failures.paused(m)) continue;
    // Spent: the marks say so, and nothing more is asked for until it refills.
    MissionBudget::Room room = budget.room(community, listed);
    if (MissionBudget::take(room, m.size)) continue;
    if (Status made = budget.make_room(community, m.size, listed, cache_dir); !made) {
      result.stopped = made.error().to_string();
      break;
    }
    // What can't be counted in the record isn't asked for.
    auto download = budget.begin(community);
    if (!download) {
      result.stopped = download.error().to_string();
      break;
    }
    std::uint64_t received = 0;
    auto placed = download_mission(api, cache_dir, m, memo, stop, &received);
    Status kept = budget.received(*download, received);
    if (!placed) {
      if (placed.error().is(Marker::cancelled)) {
        result.cancelled = true;
        break;
      }
      std::string error = placed.error().to_string();
      failures.failed(m, error);
      result.failed.emplace_back(m.filename, std::move(error));
    } else if (*placed == Placed::found) {
      failures.found_in_cache(m);
    } else {
      failures.fetched(m);
      result.fetched.push_back(m.filename);
      if (kept) kept = budget.placed(community, cache_dir / m.filename);
    }
    if (!kept) {
      result.stopped = kept.error().to_string();
      break;
    }
  }
  return result;
}

void emit_missions_cached(const std::shared_ptr<core::AppState>& state, std::vector<service::Session> sessions,
                          FailedMissions* failures_given) {
  core::Settings settings = state->current_settings();
  if (!settings.prefetch_missions) return;
  FailedMissions& failures = failures_given ? *failures_given : failed_missions(state->config_dir());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (!state->try_start_prefetch(cancel)) return;
  PrefetchResult result;
  std::optional<fs::path> cache;
  MissionBudget& budget = mission_budget(state->config_dir());
  std::string community;
  {
    PassSlot pass{*state, cancel};
    cache = arma_missions_cache(settings.arma_exe);
    // Not signed in: no pass, and nothing to say about it. The client is
    // taken once the pass holds its slot, so a sign-out either finds the
    // pass there to cancel or has forgotten the token first.
    if (!cache || !settings.base_url || !state->cached_token(*settings.base_url)) return;
    auto api = core::signed_in_api(*state);
    if (!api) return;
    community = api->base_url;
    result = refresh_mission_cache(*api, *cache, sessions, budget, verified_missions(), failures,
                                   [&] { return cancel->load(); });
  }
  for (const auto& [name, error] : result.failed)
    core::log_warn_line("couldn't fetch the mission " + name + " ahead: " + error);
  if (result.stopped) core::log_warn_line("stopped fetching missions ahead: " + *result.stopped);
  // Cancelled by a sign-out: nothing to show, and the sign-out says so.
  if (result.cancelled) return;
  if (result.fetched.empty() && result.failed.empty()) return;
  mark_cached_missions(cache, sessions, verified_missions(), &failures, &budget, community);
  MissionsCached event{std::move(result.fetched), std::move(sessions)};
  if (auto payload = json::to_compact(event)) state->app().emit("missions-cached", *payload);
}

}  // namespace tavro::game
