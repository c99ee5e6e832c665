#include "launcher/game/mission_prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
Status receive(service::OpenReply& reply, int fd, const MissionFile& m) {
  sync::Sha256 hash;
  std::uint64_t received = 0;
  std::vector<char> buffer(kPiece);
  for (;;) {
    TAVRO_TRY(std::size_t n, reply.read(buffer.data(), buffer.size()));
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

// Steps that leave a part file behind on failure; the caller removes it.
Status save(service::OpenReply& reply, const fs::path& part, const fs::path& target, const MissionFile& m) {
  TAVRO_TRY(int fd, platform::open_temp_for_writing(part, O_TRUNC));
  Status received = receive(reply, fd, m);
  if (::close(fd) != 0 && received) return os_error(errno);
  TAVRO_CHECK(received);
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return Error(ec.message());
  return {};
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

// Clears the pass flag however the pass ends.
struct PassFlag {
  std::atomic<bool>& flag;
  ~PassFlag() { flag = false; }
};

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

FailedMissions::FailedMissions(Clock now) : now_(std::move(now)) {}

FailedMissions::MissionKey FailedMissions::key(const MissionFile& m) {
  return {m.session_id, text::ascii_lower(m.filename)};
}

std::optional<std::string> FailedMissions::paused(const MissionFile& mission) const {
  auto now = now_();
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
  auto now = now_();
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
    if (!make_room(missions_, now)) return;
    it = missions_.emplace(key(mission), Pause{}).first;
  }
  lengthen(it->second, now, error);
}

void FailedMissions::fetched(const MissionFile& mission) {
  std::lock_guard guard(lock_);
  missions_.erase(key(mission));
  sessions_.erase(mission.session_id);
}

void FailedMissions::found_in_cache(const MissionFile& mission) {
  std::lock_guard guard(lock_);
  missions_.erase(key(mission));
}

FailedMissions& failed_missions() {
  static FailedMissions failures;
  return failures;
}

std::optional<fs::path> arma_missions_cache(const std::optional<std::string>& arma_exe) {
  auto local = known_folder(KnownFolder::local_app_data, arma_exe);
  if (!local) return std::nullopt;
  return missions_cache_dir(*local);
}

void mark_cached_missions(const std::optional<fs::path>& cache_dir, std::vector<service::Session>& sessions,
                          VerifiedMissions& memo, FailedMissions& failures) {
  std::vector<MissionFile> ahead;
  if (cache_dir) ahead = missions_to_prefetch(sessions);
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
        failures.found_in_cache(*file);
      } else if (file->size > kMaxPrefetchBytes) {
        m.prefetch = kPrefetchTooLarge;
      } else if (auto error = failures.paused(*file)) {
        m.prefetch = kPrefetchFailed;
        m.prefetch_error = std::move(*error);
      } else if (std::any_of(ahead.begin(), ahead.end(),
                             [&](const MissionFile& a) { return same_listing(a, *file); })) {
        m.prefetch = kPrefetchDownloading;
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

Status download_mission(const service::ApiClient& api, const fs::path& cache_dir, const MissionFile& m,
                        VerifiedMissions& memo) {
  TAVRO_TRY(service::OpenReply sent, service::download_session_mission(api, m.session_id, m.filename));
  TAVRO_TRY(service::OpenReply reply, service::check_response(std::move(sent), "the mission " + m.filename));
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return Error("creating " + cache_dir.string(), Error(ec.message()));

  fs::path target = cache_dir / m.filename;
  fs::path part = cache_dir / (m.filename + kPartSuffix);
  if (Status saved = save(reply, part, target, m); !saved) {
    fs::remove(part, ec);
    return saved.error().context("saving " + m.filename);
  }
  auto size = fs::file_size(target, ec);
  auto modified = fs::last_write_time(target, ec);
  if (!ec) memo.insert(target, {size, modified, m.sha256});
  return {};
}

PrefetchResult refresh_mission_cache(const service::ApiClient& api, const fs::path& cache_dir,
                                     const std::vector<service::Session>& sessions, VerifiedMissions& memo,
                                     FailedMissions& failures) {
  PrefetchResult result;
  for (const auto& m : missions_to_prefetch(sessions)) {
    if (is_mission_cached(cache_dir, m, memo)) {
      failures.found_in_cache(m);
      continue;
    }
    if (failures.paused(m)) continue;
    if (Status st = download_mission(api, cache_dir, m, memo)) {
      failures.fetched(m);
      result.fetched.push_back(m.filename);
    } else {
      std::string error = st.error().to_string();
      failures.failed(m, error);
      result.failed.emplace_back(m.filename, std::move(error));
    }
  }
  return result;
}

void emit_missions_cached(const std::shared_ptr<core::AppState>& state, std::vector<service::Session> sessions,
                          FailedMissions& failures) {
  core::Settings settings = state->current_settings();
  if (!settings.prefetch_missions) return;
  if (state->prefetching.exchange(true)) return;
  PrefetchResult result;
  std::optional<fs::path> cache;
  {
    PassFlag pass{state->prefetching};
    cache = arma_missions_cache(settings.arma_exe);
    // Not signed in: no pass, and nothing to say about it.
    if (!cache || !settings.base_url || !state->cached_token(*settings.base_url)) return;
    auto api = core::signed_in_api(*state);
    if (!api) return;
    result = refresh_mission_cache(*api, *cache, sessions, verified_missions(), failures);
  }
  for (const auto& [name, error] : result.failed)
    core::log_warn_line("couldn't fetch the mission " + name + " ahead: " + error);
  if (result.fetched.empty() && result.failed.empty()) return;
  mark_cached_missions(cache, sessions, verified_missions(), failures);
  MissionsCached event{std::move(result.fetched), std::move(sessions)};
  if (auto payload = json::to_compact(event)) state->app().emit("missions-cached", *payload);
}

}  // namespace tavro::game
