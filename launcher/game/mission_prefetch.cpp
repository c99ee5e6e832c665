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

// Clears the pass flag however the pass ends.
struct PassFlag {
  std::atomic<bool>& flag;
  ~PassFlag() { flag = false; }
};

bool same_listing(const MissionFile& a, const MissionFile& b) {
  return a.filename == b.filename && a.size == b.size && a.sha256 == b.sha256;
}

}  // namespace

FailedMissions::FailedMissions(Clock now) : now_(std::move(now)) {}

std::optional<std::string> FailedMissions::paused(const MissionFile& mission) const {
  auto now = now_();
  std::lock_guard guard(lock_);
  auto it = entries_.find(listing(mission));
  if (it == entries_.end() || now >= it->second.until) return std::nullopt;
  return it->second.error;
}

void FailedMissions::failed(const MissionFile& mission, std::string error) {
  auto now = now_();
  std::lock_guard guard(lock_);
  auto key = listing(mission);
  if (!entries_.contains(key) && entries_.size() >= kMaxEntries) {
    // Room for the new failure: the listing whose pause ends first goes.
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    }));
  }
  Entry& entry = entries_[key];
  // 5, 10, 20, 40 minutes, then the longest pause from the fifth failure on.
  entry.failures = std::min(entry.failures + 1, 5u);
  entry.until = now + std::min<std::chrono::minutes>(kFirstPause * (1 << (entry.failures - 1)), kLongestPause);
  entry.error = std::move(error);
}

void FailedMissions::forget(const MissionFile& mission) {
  std::lock_guard guard(lock_);
  entries_.erase(listing(mission));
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
        failures.forget(*file);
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
      failures.forget(m);
      continue;
    }
    if (failures.paused(m)) continue;
    if (Status st = download_mission(api, cache_dir, m, memo)) {
      failures.forget(m);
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
  {
    PassFlag pass{state->prefetching};
    auto cache = arma_missions_cache(settings.arma_exe);
    // Not signed in: no pass, and nothing to say about it.
    if (!cache || !settings.base_url || !state->cached_token(*settings.base_url)) return;
    auto api = core::signed_in_api(*state);
    if (!api) return;
    result = refresh_mission_cache(*api, *cache, sessions, verified_missions(), failures);
  }
  for (const auto& [name, error] : result.failed)
    core::log_warn_line("couldn't fetch the mission " + name + " ahead: " + error);
  if (result.fetched.empty() && result.failed.empty()) return;
  json::Out names = json::Out::array();
  for (const auto& name : result.fetched) names.push_back(name);
  if (auto payload = json::dump_compact(names)) state->app().emit("missions-cached", *payload);
}

}  // namespace tavro::game
