#include "launcher/sync/engine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "launcher/core/errors.h"
#include "launcher/core/log.h"
#include "launcher/platform/files.h"
#include "launcher/sync/linked.h"
#include "launcher/sync/pool.h"

namespace tavro::sync {

namespace {

constexpr std::size_t kManifestFetchers = 6;
constexpr std::size_t kQuickCheckHelpers = 7;
// The most files a mod may list to have its comparison started early.
constexpr std::size_t kAheadFiles = 20000;

std::string path_text(const fs::path& p) { return p.native(); }

bool is_fatal(const Error& e) { return e.is(Marker::cancelled) || e.is(Marker::unauthorized); }

// The manifests of the mods the quick check could not prove, fetched at
// most six at a time. A mod's fetch starts as soon as its mod is known to
// need it: when its quick check ends without proving it, or, for a folder
// whose check goes on past a changed file to find the others, at the first
// one; the fetch then runs beside the rest of the checks. (Fetching a large
// mod's manifest, as long as its check of a folder, used to wait for every
// check to end.)
//
// A fetching thread that can't be made, or whose work throws, ends the
// sync, failed (failure()): the mods it would have fetched fail with it, so
// nobody waits for them.
class ManifestFetches {
 public:
  ManifestFetches(const SyncRun& run, const std::vector<service::ServerMod>& mods)
      : run_(run), mods_(mods), results_(mods.size()), asked_(mods.size(), false) {}
  // A fetch under way ends first; those not begun are dropped.
  ~ManifestFetches() {
    {
      std::lock_guard g(lock_);
      ending_ = true;
      queue_.clear();
    }
    work_.notify_all();
    threads_.clear();
  }
  ManifestFetches(const ManifestFetches&) = delete;
  ManifestFetches& operator=(const ManifestFetches&) = delete;

  // Mod i needs its manifest: its fetch starts (once, whoever asks again).
  // Called on the quick checks' helpers: it never throws.
  void want(std::size_t i) {
    std::lock_guard g(lock_);
    if (asked_[i]) return;
    asked_[i] = true;
    if (failed_) {
      results_[i].emplace(*failed_);
      return;
    }
    queue_.push_back(i);
    ++pending_;
    if (idle_ > 0) {
      work_.notify_one();
    } else if (threads_.size() < kManifestFetchers) {
      try {
        threads_.reserve(kManifestFetchers);
        threads_.push_back(run_.timing.threads.start<std::jthread>(SyncThread::manifest, [this] { fetch_loop(); }));
        ++alive_;
      } catch (const std::exception& e) {
        fail_locked(thread_error("couldn't start fetching the mods' file lists", e));
      }
    }
  }

  // Why fetching failed, if it did.
  std::optional<Error> failure() {
    std::lock_guard g(lock_);
    return failed_;
  }

  // The manifests of `wanted` (mod indices), fetched if they were not yet,
  // by mod id (of two equal ids the later in `wanted` wins).
  std::map<std::int64_t, Result<Manifest>> take(const std::vector<std::size_t>& wanted) {
    for (std::size_t i : wanted) want(i);
    std::unique_lock g(lock_);
    done_.wait(g, [&] { return pending_ == 0; });
    ending_ = true;
    work_.notify_all();
    g.unlock();
    threads_.clear();
    std::map<std::int64_t, Result<Manifest>> by_id;
    for (std::size_t i : wanted) by_id.insert_or_assign(mods_[i].id, std::move(*results_[i]));
    return by_id;
  }

 private:
  void fetch_loop() {
    std::unique_lock g(lock_, std::defer_lock);
    std::optional<std::size_t> fetching;
    try {
      run_.timing.threads.enter(SyncThread::manifest);
      g.lock();
      for (;;) {
        ++idle_;
        work_.wait(g, [&] { return !queue_.empty() || ending_; });
        --idle_;
        if (queue_.empty()) break;
        fetching = queue_.front();
        queue_.pop_front();
        g.unlock();
        Result<Manifest> got = run_.flags.cancel.load(std::memory_order_relaxed)
                                   ? Result<Manifest>(core::cancelled())
                                   : run_.service.get_manifest(mods_[*fetching].id);
        g.lock();
        results_[*fetching].emplace(std::move(got));
        fetching.reset();
        if (--pending_ == 0) done_.notify_all();
      }
    } catch (const std::exception& e) {
      Error error = thread_error("fetching the mods' file lists stopped unexpectedly", e);
      core::log_crash("thread 'sync manifests' failed: " + error.to_string());
      if (!g.owns_lock()) g.lock();
      if (fetching) {
        results_[*fetching].emplace(error);
        if (--pending_ == 0) done_.notify_all();
      }
      if (!failed_) failed_ = std::move(error);
    }
    if (!g.owns_lock()) g.lock();
    // The last fetcher gone leaves nobody for what waits.
    if (--alive_ == 0) drain_locked();
  }

  // Keeps the first failure; what waits is failed with it once no fetcher
  // is left to take it.
  void fail_locked(Error e) {
    if (!failed_) failed_ = std::move(e);
    if (alive_ == 0) drain_locked();
  }
  void drain_locked() {
    if (!failed_) return;
    for (std::size_t i : queue_) {
      results_[i].emplace(*failed_);
      --pending_;
    }
    queue_.clear();
    if (pending_ == 0) done_.notify_all();
  }

  const SyncRun& run_;
  const std::vector<service::ServerMod>& mods_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<std::optional<Result<Manifest>>> results_;  // by mod index, under lock_
  std::vector<bool> asked_;                              // under lock_
  std::deque<std::size_t> queue_;                        // under lock_
  std::size_t pending_ = 0;                              // asked for and not yet fetched
  std::size_t idle_ = 0;                                 // fetchers waiting for a mod
  std::size_t alive_ = 0;                                // fetchers running
  std::optional<Error> failed_;                          // under lock_
  bool ending_ = false;
  std::vector<std::jthread> threads_;  // last: they end before the rest goes
};

// The quick check of every mod that may have one, with what it found of each
// mod's own folder for the comparison that follows. The mods are
// independent, so several run at once; their helpers and those that look at
// each mod's files come from one budget, so many small mods and one large
// mod alike use every core and no more. A mod found to need its manifest has
// it fetched at once.
void quick_checks(const SyncRun& run, const std::vector<service::ServerMod>& mods, const std::vector<bool>& wanted,
                  std::vector<std::optional<fs::path>>& quick, std::vector<std::optional<CacheFindings>>& findings,
                  ManifestFetches& fetches) {
  quick.assign(mods.size(), std::nullopt);
  findings.assign(mods.size(), std::nullopt);
  run_shared(mods.size(), ThreadBudget::files(), kQuickCheckHelpers, [&](std::size_t i) {
    if (!wanted[i]) return;
    const std::function<void()> changed = [&fetches, i] { fetches.want(i); };
    quick[i] = up_to_date_folder(run.context, mods[i], &findings[i], changed);
    if (!quick[i]) fetches.want(i);
  });
}

// Waits while the player has paused; Cancelled once they cancel.
Status gate(const SyncRun& run) {
  while (run.flags.paused.load(std::memory_order_relaxed)) {
    if (run.flags.cancel.load(std::memory_order_relaxed)) return core::cancelled();
    run.timing.wait(run.timing.poll);
  }
  if (run.flags.cancel.load(std::memory_order_relaxed)) return core::cancelled();
  return {};
}

class CheckPhase {
 public:
  CheckPhase(const SyncRun& run, const std::vector<service::ServerMod>& mods, SyncProgress& progress,
             Publisher& publisher)
      : run_(run), mods_(mods), progress_(progress), publisher_(publisher),
        folders_(run.context.mods_dir, run.context.listed_mod_folders) {}

  Status run(std::vector<std::optional<ModPlan>>& plans) {
    // Two mods in one folder would delete each other's files: both are
    // refused, before anything is asked or touched.
    for (const auto& m : mods_) folders_.add_mod(m.id, m.name, m.folder);
    std::vector<bool> free(mods_.size());
    for (std::size_t i = 0; i < mods_.size(); ++i) free[i] = !folders_.shared_folder(i);
    ManifestFetches fetches(run_, mods_);
    if (run_.verify)
      quick_.assign(mods_.size(), std::nullopt);
    else
      quick_checks(run_, mods_, free, quick_, findings_, fetches);
    std::vector<std::size_t> unproven;
    for (std::size_t i = 0; i < mods_.size(); ++i)
      if (!quick_[i] && free[i]) unproven.push_back(i);
    manifests_ = fetches.take(unproven);
    if (auto failed = fetches.failure()) return *failed;
    // A manifest may name another folder than the server list does.
    for (std::size_t i = 0; i < mods_.size(); ++i) {
      auto it = manifests_.find(mods_[i].id);
      if (it != manifests_.end() && it->second) folders_.add_manifest(i, *it->second);
    }

    plans.assign(mods_.size(), std::nullopt);
    for (std::size_t i = 0; i < mods_.size(); ++i) {
      // A pause holds the next mod back: what was started ahead for it stops.
      if (run_.flags.paused.load(std::memory_order_relaxed)) drop_ahead();
      TAVRO_CHECK(gate(run_));
      ModProgress& mod = progress_.mods[i];
      if (auto shared = folders_.shared_folder(i)) {
        mod.phase = ModPhase::failed;
        mod.error = shared->to_string();
        publisher_.publish(progress_);
        continue;
      }
      if (quick_[i]) {
        mod.phase = ModPhase::done;
        if (!lies_inside(*quick_[i], run_.context.mods_dir)) mod.linked = path_text(*quick_[i]);
        continue;
      }
      Status checked = check(i, plans[i]);
      if (abort_) return std::move(*abort_);
      if (checked) continue;
      Error e = std::move(checked).error();
      if (is_fatal(e)) return e;
      mod.phase = ModPhase::failed;
      mod.error = e.to_string();
      publisher_.publish(progress_);
    }
    return {};
  }

 private:
  // A mod's manifest with its comparison, which may have been started before
  // the mod's turn came. The comparison refers to the manifest, so the pair
  // never moves.
  struct Ahead {
    Ahead(std::size_t i, Manifest m) : index(i), manifest(std::move(m)) {}
    std::size_t index;
    Manifest manifest;
    std::optional<Comparison> comparison;
  };

  CompareMode mode() const { return run_.verify ? CompareMode::verify : CompareMode::normal; }
  const CacheFindings* findings_of(std::size_t i) const {
    return i < findings_.size() && findings_[i] ? &*findings_[i] : nullptr;
  }
  // The cache a quick check read goes with the comparison that took it (or
  // read the file again): it is not held for the rest of the sync.
  void release_cache(std::size_t i) {
    if (i < findings_.size() && findings_[i]) findings_[i]->table.reset();
  }

  Result<Manifest> manifest_for(std::int64_t id) {
    auto it = manifests_.find(id);
    if (it == manifests_.end()) return run_.service.get_manifest(id);
    Result<Manifest> m = std::move(it->second);
    manifests_.erase(it);
    return m;
  }

  // While mod i is compared (and its cache written), the next mod that will
  // be compared has its comparison started: its files' stats and hashes only
  // read, so they may run early without changing what the check reports or
  // where it stops, and no core waits while one mod ends and the next
  // begins. Only a mod whose manifest is at hand and whose folder lies in the
  // mods folder starts early; a linked copy's check writes its own cache.
  // Nor does a large mod: beside its own work the gap is small, and its
  // previous cache would be held beside the one this mod builds.
  void start_ahead(std::size_t i) {
    if (ahead_ || run_.flags.paused.load(std::memory_order_relaxed) || run_.flags.cancel.load(std::memory_order_relaxed))
      return;
    std::size_t j = i + 1;
    while (j < mods_.size() && (quick_[j] || folders_.shared_folder(j))) ++j;
    if (j == mods_.size()) return;
    auto it = manifests_.find(mods_[j].id);
    if (it == manifests_.end() || !it->second || it->second->files.size() > kAheadFiles) return;
    auto folder = safe_join_mod_folder(run_.context.mods_dir, it->second->folder);
    if (!folder || !platform::is_existing_dir(*folder)) return;
    ahead_ = std::make_unique<Ahead>(j, std::move(*it->second));
    manifests_.erase(it);
    ahead_->comparison.emplace(run_.context.mods_dir, ahead_->manifest, mode(), run_.flags.cancel,
                               folders_.neighbours(j, *folder), findings_of(j));
    release_cache(j);
  }

  // Stops what was started ahead; its manifest waits for the mod's turn.
  void drop_ahead() {
    if (!ahead_) return;
    ahead_->comparison.reset();
    manifests_.insert_or_assign(mods_[ahead_->index].id, std::move(ahead_->manifest));
    ahead_.reset();
  }

  // Mod i's manifest, with its comparison when that was started ahead.
  Result<std::unique_ptr<Ahead>> take_manifest(std::size_t i) {
    if (ahead_ && ahead_->index == i) return std::move(ahead_);
    drop_ahead();
    TAVRO_TRY(Manifest manifest, manifest_for(mods_[i].id));
    return std::make_unique<Ahead>(i, std::move(manifest));
  }

  Status check(std::size_t i, std::optional<ModPlan>& plan_slot) {
    ModProgress& mod = progress_.mods[i];
    mod.phase = ModPhase::checking;
    progress_.current_file.reset();
    publisher_.publish(progress_);
    TAVRO_TRY(std::unique_ptr<Ahead> work, take_manifest(i));
    Manifest& manifest = work->manifest;
    HashCallback on_hash = [&](const std::string& path) {
      progress_.current_file = manifest.folder + "/" + path;
      publisher_.publish_throttled(progress_);
    };
    TAVRO_TRY(std::optional<fs::path> linked,
              linked_mod_folder(run_.context, manifest, mode(), run_.flags.cancel, on_hash));
    if (linked) {
      mod.phase = ModPhase::done;
      mod.linked = path_text(*linked);
      publisher_.publish(progress_);
      return {};
    }
    if (!work->comparison) {
      Neighbours neighbours;
      if (auto folder = safe_join_mod_folder(run_.context.mods_dir, manifest.folder))
        neighbours = folders_.neighbours(i, *folder);
      work->comparison.emplace(run_.context.mods_dir, manifest, mode(), run_.flags.cancel, neighbours,
                               findings_of(i));
      release_cache(i);
    }
    // This mod's hashing has its helpers; the next mod's comparison starts
    // now and takes each of them as it comes free.
    start_ahead(i);
    TAVRO_TRY(ComparePlan plan, work->comparison->finish(run_.context.remove_unknown_files, on_hash));
    work->comparison.reset();
    mod.files_total = plan.fetch.size();
    mod.bytes_total = 0;
    for (const ManifestFile* f : plan.fetch) mod.bytes_total += f->size;
    if (plan.fetch.empty() && plan.unknown.empty()) {
      mod.phase = ModPhase::done;
      // A folder proven complete whose cache cannot be written ends the sync:
      // the disk is likely full or read-only, so nothing else would stick.
      Status written = write_sync_cache(plan.folder / kSyncCacheName, manifest.version, plan.cache);
      if (!written) abort_ = std::move(written).error();
    } else {
      mod.phase = ModPhase::queued;
      // The plan's files point into the manifest's, which a move leaves where
      // they are.
      plan_slot = ModPlan{std::move(manifest), std::move(plan)};
    }
    publisher_.publish(progress_);
    return {};
  }

  const SyncRun& run_;
  const std::vector<service::ServerMod>& mods_;
  SyncProgress& progress_;
  Publisher& publisher_;
  std::map<std::int64_t, Result<Manifest>> manifests_;
  SyncFolders folders_;
  std::vector<std::optional<fs::path>> quick_;
  std::vector<std::optional<CacheFindings>> findings_;  // what each quick check found of the mod's folder
  std::unique_ptr<Ahead> ahead_;  // the next mod's comparison, started early
  std::optional<Error> abort_;
};

}  // namespace

bool lies_inside(const fs::path& folder, const fs::path& dir) {
  auto levels = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  auto f = levels(folder), d = levels(dir);
  return d.size() <= f.size() && std::equal(d.begin(), d.end(), f.begin());
}

Status run_sync(const SyncRun& run, const std::vector<service::ServerMod>& mods, SyncProgress& progress,
                Publisher& publisher) {
  std::error_code ec;
  fs::create_directories(run.context.mods_dir, ec);
  if (ec) return Error("creating " + path_text(run.context.mods_dir)).caused_by(platform::os_error_text(ec.value()));
  std::vector<std::optional<ModPlan>> plans;
  TAVRO_CHECK(CheckPhase(run, mods, progress, publisher).run(plans));
  progress.phase = SyncPhase::downloading;
  publisher.publish(progress);
  return download_phase(run, plans, progress, publisher);
}

Result<SyncProgress> sync_server(const SyncRun& run, const service::Server& server, Publisher::Sink sink) {
  std::vector<service::ServerMod> mods;
  for (const auto& m : server.mods)
    if (m.downloadable) mods.push_back(m);
  SyncProgress progress;
  progress.server_id = server.id;
  progress.verify = run.verify;
  for (const auto& m : mods) {
    ModProgress mp;
    mp.id = m.id;
    mp.name = m.name;
    mp.folder = m.folder;
    progress.mods.push_back(std::move(mp));
  }
  Publisher publisher(std::move(sink), run.flags.paused, run.timing);
  publisher.publish(progress);
  Status result = run_sync(run, mods, progress, publisher);
  progress.current_file.reset();
  if (!result) {
    const Error& e = result.error();
    progress.phase = e.is(Marker::cancelled) ? SyncPhase::cancelled : SyncPhase::failed;
    if (!e.is(Marker::cancelled)) progress.error = e.to_string();
  } else {
    bool failed = std::any_of(progress.mods.begin(), progress.mods.end(),
                              [](const ModProgress& m) { return m.phase == ModPhase::failed; });
    progress.phase = failed ? SyncPhase::failed : SyncPhase::done;
  }
  publisher.publish(progress);
  if (!result && result.error().is(Marker::unauthorized)) return std::move(result).error();
  return progress;
}

}  // namespace tavro::sync
