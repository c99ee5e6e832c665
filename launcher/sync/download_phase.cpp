// The second half of a sync: ten workers download the queued files, of which
// only those below the tuned stream count take jobs, while the sync thread
// follows them in a control loop that ticks every 150 ms.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "launcher/core/errors.h"
#include "launcher/core/log.h"
#include "launcher/platform/files.h"
#include "launcher/sync/download.h"
#include "launcher/sync/download_queue.h"
#include "launcher/sync/engine.h"

namespace tavro::sync {

namespace {

constexpr std::size_t kWorkers = 10;
constexpr milliseconds kTick{150};
constexpr milliseconds kRateWindow{3000};
// While the tuner looks for its count, each window decides a step: a long
// one would keep the sync at a count it has already found wanting.
constexpr milliseconds kSearchWindow{1000};

struct Started {
  std::size_t mod_index;
  std::string label;
};
struct Progressed {
  std::size_t mod_index;
  std::int64_t delta;
  bool first;
};
// A download's bytes are all there and checked: the file waits to be put in
// place, and is no longer a download running.
struct Fetched {
  std::string label;
};
struct Finished {
  DownloadJob job;
  std::int64_t reported;
  Status result;
  std::optional<MtimeMs> mtime;  // of the file put in place, when it could be read
};
// A batch of fetched files put in place (or not: each has its outcome).
struct Placed {
  Placing::Batch files;
};
// A thread of the phase failed (it could not be made, or its work threw):
// the sync ends, failed, with this.
struct Broken {
  Error error;
};
using WorkerEvent = std::variant<Started, Progressed, Fetched, Finished, Placed, Broken>;

// Workers send, the sync thread receives; a send never blocks. The channel
// reports closed once every sender has ended and no event is left. Only a
// finished download (or a batch put in place) wakes the receiver: a download's start, its progress and
// the end of its bytes are taken with the next event that wakes it, or when
// its wait for the next tick ends, so the many events of fast downloads cost
// the sync thread no wake-up each (a wake-up per started file cost about a
// tenth of the processor time of a first sync of 200,000 small files), and
// every event sent before a tick is handled before it.
class Channel {
 public:
  explicit Channel(std::size_t senders) : senders_(senders) {}

  void send(WorkerEvent e) {
    const bool wake = std::holds_alternative<Finished>(e) || std::holds_alternative<Placed>(e) ||
                      std::holds_alternative<Broken>(e);
    {
      std::lock_guard g(lock_);
      events_.push_back(std::move(e));
      woken_ = woken_ || wake;
    }
    if (wake) ready_.notify_one();
  }
  void add_sender() {
    std::lock_guard g(lock_);
    ++senders_;
  }
  void sender_done() {
    {
      std::lock_guard g(lock_);
      --senders_;
    }
    ready_.notify_one();
  }

  enum class Wait { events, timeout, closed };
  // Every event sent so far, in order, once one that wakes comes or `wait`
  // has passed; `out` must be empty.
  Wait receive(std::deque<WorkerEvent>& out, milliseconds wait) {
    std::unique_lock g(lock_);
    ready_.wait_for(g, wait, [&] { return woken_ || senders_ == 0; });
    woken_ = false;
    out.swap(events_);
    if (!out.empty()) return Wait::events;
    return senders_ == 0 ? Wait::closed : Wait::timeout;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<WorkerEvent> events_;
  bool woken_ = false;
  std::size_t senders_;
};

// What the workers and the placing thread share besides the queue.
struct Downloads {
  const SyncRun& run;
  Workers& workers;
  Channel& channel;
  Placing& placing;
  MadeFolders& folders;
  // Workers not yet ended, and one for the phase while it starts them: the
  // last to end tells the placing thread that nothing more comes.
  std::atomic<std::size_t> running{1};

  void worker_ended() {
    if (running.fetch_sub(1) == 1) placing.close();
  }
};

class WorkerLoop {
 public:
  WorkerLoop(Downloads& d, std::size_t index) : d_(d), w_(d.workers), ch_(d.channel), index_(index) {}

  // A worker whose work throws ends the sync: the file it had fails, and
  // the phase stops.
  void operator()() {
    try {
      d_.run.timing.threads.enter(SyncThread::worker);
      loop();
    } catch (const std::exception& e) {
      broke(thread_error("a download stopped unexpectedly", e));
    } catch (...) {
      broke(Error("a download stopped unexpectedly"));
    }
    d_.worker_ended();
    ch_.sender_done();
  }

 private:
  using Take = Workers::Take;

  void broke(Error error) {
    core::log_crash("thread 'sync download' failed: " + error.to_string());
    try {
      if (job.file) {
        w_.release(job);
        ch_.send(Finished{std::exchange(job, {}), reported, error, std::nullopt});
      }
      ch_.send(Broken{std::move(error)});
    } catch (const std::exception&) {
      // Nothing is left to tell it with; the phase ends when this worker does.
    }
  }

  void loop() {
    const SyncRun& run = d_.run;
    Take next = w_.take(index_, job);
    for (;;) {
      if (next == Take::end) return;
      if (next == Take::wait) {
        run.timing.wait(run.timing.poll);
        next = w_.take(index_, job);
        continue;
      }
      std::string label = job.label();
      ch_.send(Started{job.mod_index, label});
      reported = 0;
      bool first = true;
      ProgressCallback progress = [&](std::int64_t delta) {
        reported += delta;
        ch_.send(Progressed{job.mod_index, delta, std::exchange(first, false)});
      };
      Result<FetchedFile> fetched = fetch_file(run.service, job.mod_id, *job.file, *job.folder,
                                               {w_.stop, w_.paused}, progress, run.timing, d_.folders);
      DownloadJob ended = std::exchange(job, {});
      std::optional<Error> failed;
      if (fetched) {
        // Its label stays taken until the file is in place.
        ch_.send(Fetched{std::move(label)});
        Placing::Item item{std::move(fetched).value(), ended};
        failed = d_.placing.add(item);
      } else {
        failed = std::move(fetched).error();
      }
      if (!failed) {
        next = w_.take_next(index_, nullptr, job);
      } else {
        next = w_.take_next(index_, &ended, job);
        ch_.send(Finished{ended, reported, std::move(*failed), std::nullopt});
      }
    }
  }

  Downloads& d_;
  Workers& w_;
  Channel& ch_;
  std::size_t index_;
  DownloadJob job;  // the file being downloaded, if any
  std::int64_t reported = 0;
};

// Puts the fetched files in place, batch after batch, and reports each.
class PlacingLoop {
 public:
  explicit PlacingLoop(Downloads& d) : d_(d) {}

  // Placing tells its own failures (the sync then stops) and gives every
  // file handed over its outcome all the same.
  void operator()() {
    core::guard_thread("sync placing", [&] {
      (void)d_.placing.run(
          [&](Placing::Batch&& batch) {
            std::vector<DownloadJob> shared;
            for (const Placing::Item& item : batch)
              if (item.job.shared) shared.push_back(item.job);
            // One event for the batch: its files are already in memory, and an
            // event each would copy them (a batch may hold a hundred thousand).
            d_.channel.send(Placed{std::move(batch)});
            // After its event: a job of the same label starts after this one is
            // seen to end.
            for (const DownloadJob& job : shared) d_.workers.release(job);
          },
          [&](const Error& failed) { d_.channel.send(Broken{failed}); });
    });
    d_.channel.sender_done();
  }

 private:
  Downloads& d_;
};

// How many fetched files may be on their way into place at once: those
// fetched and not yet in place, which a power cut sends back to their
// partial files (complete, for the next sync to hash rather than fetch
// again, where their bytes reached the disk). Beside another program's
// unwritten data each batch waits for the device's queue, however few files
// it holds, so the fewer batches a sync of many small files takes, the
// sooner it ends; a worker that had to wait for room would leave the next
// batch small. Each costs about a hundred bytes while it waits (28 MiB for
// as many as this).
constexpr std::size_t kMostOnTheirWay = 1 << 18;

// How many of them keep their partial file open while they wait; the others
// wait by name (Placing). A descriptor kept open spares opening the file
// again for its flush, which costs little beside the flush's own wait but
// adds up over a first sync of many small files. The process asks once for
// as many open files as it may have (up to 65,536; the usual soft limit is
// 1,024, the hard one far above), and half go to the waiting files, at most
// 16,384; a process held to fewer than 8,192 gives a quarter, at most 512.
// Nothing in the launcher waits on descriptors with select(), which could
// not take numbers that high.
std::size_t placing_descriptors() {
  static const std::size_t descriptors = [] {
    rlimit open_files{};
    if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0) return std::size_t{512};
    constexpr rlim_t wanted = 65536;
    if (open_files.rlim_cur != RLIM_INFINITY && open_files.rlim_cur < wanted) {
      rlimit more = open_files;
      more.rlim_cur = open_files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, open_files.rlim_max);
      if (more.rlim_cur > open_files.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &more) == 0) open_files = more;
    }
    if (open_files.rlim_cur == RLIM_INFINITY) return std::size_t{16384};
    if (open_files.rlim_cur < 8192) return std::clamp<std::size_t>(open_files.rlim_cur / 4, 16, 512);
    return std::min<std::size_t>(open_files.rlim_cur / 2, 16384);
  }();
  return descriptors;
}

class DownloadPhase {
 public:
  DownloadPhase(const SyncRun& run, std::vector<std::optional<ModPlan>>& plans, SyncProgress& progress,
                Publisher& publisher)
      : run_(run),
        plans_(plans),
        progress_(progress),
        publisher_(publisher),
        tuner_(run.mode, StreamTuner::Start::from_above) {}

  Status run() {
    fill_queue();
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (plans_[i] && plans_[i]->pending == 0 && !plans_[i]->finished)
        finish_mod(progress_, i, *plans_[i], publisher_);
    }
    publisher_.publish(progress_);
    set_streams(tuner_.current());

    // Nothing to fetch (a verify or check that found every file in place):
    // no worker would take a job, so none is started.
    if (!w_.queue.empty()) {
      // The phase is a sender of its own while it starts the threads.
      Channel channel(1);
      Placing placing(kMostOnTheirWay, run_.flush.descriptors.value_or(placing_descriptors()), run_.flush,
                      run_.timing.threads);
      MadeFolders folders;
      Downloads downloads{run_, w_, channel, placing, folders};
      Threads threads(w_);
      start_threads(downloads, threads);
      control_loop(channel);
    }
    progress_.current_files.clear();
    progress_.streams_learned = tuner_.learned();
    if (!fatal_ && !cancel_requested()) return {};
    Error error = fatal_ ? *fatal_ : core::cancelled();
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (!plans_[i] || plans_[i]->finished) continue;
      plans_[i]->incomplete = true;
      finish_mod(progress_, i, *plans_[i], publisher_);
      ModProgress& mod = progress_.mods[i];
      if (mod.phase != ModPhase::failed) mod.phase = ModPhase::queued;
    }
    return error;
  }

 private:
  bool cancel_requested() const { return run_.flags.cancel.load(std::memory_order_relaxed); }

  // The phase's threads, ended and joined however the phase ends: should
  // the control loop throw, the workers stop rather than download on
  // unseen.
  struct Threads {
    explicit Threads(Workers& w) : w(w) {}
    ~Threads() {
      if (std::uncaught_exceptions() > 0) w.stop.store(true);
      for (std::thread& t : list) t.join();
    }
    Workers& w;
    std::vector<std::thread> list;
  };

  // The placing thread, then the workers. One that can't be made ends the
  // sync, failed, as every file handed over reaches its place or fails: no
  // worker starts without the placing thread, and once one can't be made
  // the others stop.
  void start_threads(Downloads& d, Threads& threads) {
    const ThreadHooks& hooks = run_.timing.threads;
    // (No thread made is left unjoined: the list has room for all.)
    threads.list.reserve(kWorkers + 1);
    d.channel.add_sender();
    try {
      threads.list.push_back(hooks.start(SyncThread::placing, PlacingLoop(d)));
    } catch (const std::exception& e) {
      d.channel.sender_done();
      keep_fatal(thread_error("couldn't start putting the downloaded files in place", e));
      d.placing.close();
    }
    for (std::size_t i = 0; i < kWorkers && !fatal_; ++i) {
      d.channel.add_sender();
      d.running.fetch_add(1);
      try {
        threads.list.push_back(hooks.start(SyncThread::worker, WorkerLoop(d, i)));
      } catch (const std::exception& e) {
        d.worker_ended();
        d.channel.sender_done();
        keep_fatal(thread_error("couldn't start the downloads", e));
      }
    }
    d.worker_ended();
    d.channel.sender_done();
  }

  void set_streams(std::uint64_t n) {
    if (w_.streams.exchange(n) != n) warming_ = true;
    progress_.streams = n;
  }

  void fill_queue() {
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (!plans_[i]) continue;
      ModPlan& plan = *plans_[i];
      for (const ManifestFile* file : plan.plan.fetch) {
        if (Status safe = check_safe_relative(file->path); !safe) {
          w_.drop_jobs_of(i);
          plan.pending = 0;
          fail_mod(progress_.mods, i, plan, safe.error());
          break;
        }
        w_.queue.push_back(DownloadJob{file, &plan.plan.folder, &plan.manifest.folder, plan.manifest.id,
                                       static_cast<std::uint32_t>(i)});
        ++plan.pending;
      }
    }
    w_.mark_shared();
  }

  void restart_window(Clock::time_point now) {
    window_start_ = now;
    window_ticks_ = window_idle_ = 0;
    window_bytes_ = 0;
  }

  void control_loop(Channel& channel) {
    tick_at_ = run_.timing.now();
    restart_window(tick_at_);
    std::deque<WorkerEvent> events;
    for (;;) {
      Channel::Wait got = channel.receive(events, kTick);
      if (got == Channel::Wait::closed) return;
      for (WorkerEvent& event : events) handle(std::move(event));
      events.clear();
      tick();
      publisher_.publish_throttled(progress_);
    }
  }

  void tick() {
    Clock::time_point now = run_.timing.now();
    if (now - tick_at_ < kTick) return;
    tick_at_ = now;
    bool paused = run_.flags.paused.load(std::memory_order_relaxed);
    w_.paused.store(paused);
    if (cancel_requested()) w_.stop.store(true);
    if (paused) {
      warming_ = true;
      return;
    }
    const bool in_step = w_.busy.load() == w_.streams.load();
    if (warming_) {
      // A new count (or the streams back from a pause) is measured from the
      // first tick at which it holds: the streams it adds have taken their
      // jobs, those it drops have ended their files (else a window after a
      // step down would count their last files as the new count's).
      if (in_step) {
        warming_ = false;
        restart_window(now);
      }
      return;
    }
    ++window_ticks_;
    if (!in_step) ++window_idle_;
    if (now - window_start_ < (tuner_.searching() ? kSearchWindow : kRateWindow)) return;
    // A window in which stream slots stood idle (the queue running dry, say)
    // says nothing about what more streams would do.
    if (3 * window_idle_ <= window_ticks_) {
      double seconds = std::chrono::duration<double>(now - window_start_).count();
      set_streams(tuner_.tune(static_cast<double>(window_bytes_) / seconds));
    }
    restart_window(now);
  }

  void handle(WorkerEvent&& event) {
    if (auto* s = std::get_if<Started>(&event)) {
      ModProgress& mod = progress_.mods[s->mod_index];
      if (mod.phase == ModPhase::queued) mod.phase = ModPhase::downloading;
      progress_.current_file = s->label;
      progress_.current_files.push_back(std::move(s->label));
    } else if (auto* f = std::get_if<Fetched>(&event)) {
      std::erase(progress_.current_files, f->label);
    } else if (auto* p = std::get_if<Progressed>(&event)) {
      ModProgress& mod = progress_.mods[p->mod_index];
      mod.bytes_done = add_saturating(mod.bytes_done, p->delta);
      if (!p->first && p->delta > 0) window_bytes_ += static_cast<std::uint64_t>(p->delta);
    } else if (auto* broken = std::get_if<Broken>(&event)) {
      keep_fatal(broken->error);
    } else if (auto* placed = std::get_if<Placed>(&event)) {
      for (Placing::Item& item : placed->files) {
        std::optional<MtimeMs> mtime;
        if (!item.file.failure && item.file.stated) mtime = item.file.mtime;
        // A fetched file's reports add up to its size.
        const auto reported = static_cast<std::int64_t>(item.file.file->size);
        finished(Finished{item.job, reported, item.file.outcome(), mtime});
      }
      placed->files.clear();
    } else {
      finished(std::get<Finished>(std::move(event)));
    }
  }

  void keep_fatal(const Error& e) {
    w_.stop.store(true);
    if (!fatal_ || (e.is(Marker::unauthorized) && fatal_->is(Marker::cancelled))) fatal_ = e;
  }

  void finished(Finished f) {
    // A file whose bytes all came left the running downloads then (Fetched).
    if (!f.result) std::erase(progress_.current_files, f.job.label());
    std::size_t i = f.job.mod_index;
    ModPlan& plan = *plans_[i];
    ModProgress& mod = progress_.mods[i];
    if (f.result) {
      const ManifestFile& file = *f.job.file;
      mod.bytes_done = add_saturating(mod.bytes_done, static_cast<std::int64_t>(file.size) - f.reported);
      ++mod.files_done;
      // Only now is the file in place and on stable storage: only now may
      // the cache vouch for it.
      if (f.mtime) plan.plan.cache.insert_or_assign(file.path, CachedFile{file.size, *f.mtime, file.sha256});
    } else {
      mod.bytes_done = add_saturating(mod.bytes_done, -f.reported);
      const Error& e = f.result.error();
      if (e.is(Marker::cancelled) || e.is(Marker::unauthorized)) {
        keep_fatal(e);
      } else if (!plan.incomplete) {
        plan.pending -= std::min(plan.pending, w_.drop_jobs_of(i));
        fail_mod(progress_.mods, i, plan, e);
      }
    }
    if (plan.pending > 0) --plan.pending;
    if (plan.pending == 0 && !fatal_) finish_mod(progress_, i, plan, publisher_);
  }

  const SyncRun& run_;
  std::vector<std::optional<ModPlan>>& plans_;
  SyncProgress& progress_;
  Publisher& publisher_;
  StreamTuner tuner_;
  Workers w_;
  std::optional<Error> fatal_;
  Clock::time_point tick_at_;
  Clock::time_point window_start_;
  std::uint32_t window_ticks_ = 0;
  std::uint32_t window_idle_ = 0;
  std::uint64_t window_bytes_ = 0;
  // The stream count changed and the window waits for it to hold (tick).
  bool warming_ = false;
};

}  // namespace

void fail_mod(std::vector<ModProgress>& mods, std::size_t mod_index, ModPlan& plan, const Error& error) {
  plan.incomplete = true;
  mods[mod_index].phase = ModPhase::failed;
  mods[mod_index].error = error.to_string();
}

void finish_mod(SyncProgress& progress, std::size_t mod_index, ModPlan& plan, Publisher& publisher) {
  plan.finished = true;
  ModProgress& mod = progress.mods[mod_index];
  std::optional<Error> removal;
  if (!plan.incomplete) {
    for (const fs::path& p : plan.plan.unknown) {
      if (::unlink(p.c_str()) == 0) {
        ++mod.removed;
      } else if (errno != ENOENT) {
        removal = Error("removing " + p.native()).caused_by(platform::os_error_text(errno));
        break;
      }
    }
    remove_empty_listed_dirs(plan.plan.folder, plan.plan.folders, plan.plan.neighbours);
  }
  if (removal) {
    fail_mod(progress.mods, mod_index, plan, *removal);
  } else {
    CacheEntries& entries = plan.plan.cache;
    if (plan.incomplete)
      for (const auto& [key, entry] : plan.plan.carried)
        if (!entries.contains(key)) entries.insert_or_assign(key, entry);
    Status written =
        write_sync_cache(plan.plan.folder / kSyncCacheName, plan.incomplete ? "" : plan.manifest.version, entries);
    // The plan is done with its entries: a large mod's go now.
    entries = CacheEntries();
    if (!written)
      fail_mod(progress.mods, mod_index, plan, written.error());
    else if (!plan.incomplete)
      mod.phase = ModPhase::done;
  }
  publisher.publish(progress);
}

Status download_phase(const SyncRun& run, std::vector<std::optional<ModPlan>>& plans, SyncProgress& progress,
                      Publisher& publisher) {
  return DownloadPhase(run, plans, progress, publisher).run();
}

}  // namespace tavro::sync
