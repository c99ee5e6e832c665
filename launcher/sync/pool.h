// Work over a list of items on a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/core/threads.h"

namespace tavro::sync {

using core::run_pool;

// The tasks one piece of work handed to helpers: waiting for the group waits
// until each of them has ended (and given its helper back).
class HelperGroup {
 public:
  HelperGroup() = default;
  ~HelperGroup() { wait(); }
  HelperGroup(const HelperGroup&) = delete;
  HelperGroup& operator=(const HelperGroup&) = delete;

  void wait() {
    std::unique_lock g(lock_);
    ended_.wait(g, [&] { return running_ == 0; });
  }
  std::size_t size() const { return started_; }

 private:
  friend class ThreadBudget;
  void start() {
    std::lock_guard g(lock_);
    ++running_;
    ++started_;
  }
  void end() {
    // Notified under the lock: the waiter may destroy the group as soon as
    // it sees the count at 0.
    std::lock_guard g(lock_);
    if (--running_ == 0) ended_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
  std::size_t started_ = 0;  // only the thread that starts tasks reads it
};

// Helper threads that work inside other work shares: the files of a mod are
// looked at and hashed on helpers, while several mods may be checked at once
// (and a status check may run beside a sync). Taking from one budget keeps
// the helpers of all of them to the machine's cores, and a single large mod
// still gets every core.
//
// The threads outlive their tasks: a helper that has finished waits a while
// for the next task before it ends, so a sync that checks mod after mod (and
// hashes, stats and lists each one) keeps one set of threads, with their read
// buffers, from the first mod to the last instead of starting fresh ones for
// every step.
class ThreadBudget {
 public:
  // How long an idle helper waits for work before its thread ends.
  static constexpr std::chrono::seconds kIdleEnd{5};

  explicit ThreadBudget(std::size_t threads) : size_(threads), free_(static_cast<std::ptrdiff_t>(threads)) {}
  // Waits until every thread has ended; no task may be running.
  ~ThreadBudget() {
    std::unique_lock g(lock_);
    stopping_ = true;
    work_.notify_all();
    gone_.wait(g, [&] { return threads_ == 0; });
  }
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // How many helpers the budget has in all.
  std::size_t size() const { return size_; }

  // One helper, when one is free; give() hands it back.
  bool try_take() {
    std::ptrdiff_t n = free_.load(std::memory_order_relaxed);
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return true;
    return false;
  }
  void give() { free_.fetch_add(1, std::memory_order_release); }

  // Runs `task` on a helper of this budget when one is free and counts it in
  // `group`; false (and nothing runs) when the budget is spent or no thread
  // can be started.
  bool try_run(HelperGroup& group, std::function<void()> task) {
    if (!try_take()) return false;
    std::unique_lock g(lock_);
    return dispatch(g, group, task);
  }

  // Runs `task` on a helper as soon as the budget has one: now when one is
  // free, else when a task of any work ends, whose helper goes on with it.
  // `group` counts it from now; withdraw() takes it back while it waits.
  void run_soon(HelperGroup& group, std::function<void()> task) {
    std::unique_lock g(lock_);
    // Under the lock, where an ending task looks for waiting ones: either
    // that task's helper sees this one or this sees the helper given back.
    if (try_take() && dispatch(g, group, task)) return;
    group.start();
    waiting_.push_back(Task{std::move(task), &group});
  }

  // Takes back the group's tasks that still wait for a helper.
  void withdraw(HelperGroup& group) {
    std::size_t taken = 0;
    {
      std::lock_guard g(lock_);
      taken = std::erase_if(waiting_, [&](const Task& t) { return t.group == &group; });
    }
    for (; taken > 0; --taken) group.end();
  }

  // The process's budget for work on files: with the thread that asks, one
  // thread per core. It lives as long as the process; its idle threads end
  // on their own.
  static ThreadBudget& files() {
    static ThreadBudget* budget = new ThreadBudget(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return *budget;
  }

 private:
  struct Task {
    std::function<void()> run;
    HelperGroup* group;
  };

  // Hands `task` to a waiting thread, or to a new one; the helper is taken.
  bool dispatch(std::unique_lock<std::mutex>& g, HelperGroup& group, std::function<void()>& task) {
    // Each waiting thread takes one task; a task beyond them gets a thread
    // of its own. Threads never outnumber the budget: one starts only for a
    // helper just taken that no waiting thread covers.
    if (tasks_.size() + 1 > idle_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        give();
        return false;
      }
      ++threads_;
      ++idle_;
    }
    group.start();
    tasks_.push_back(Task{std::move(task), &group});
    g.unlock();
    work_.notify_one();
    return true;
  }

  void serve() {
    std::unique_lock g(lock_);
    for (;;) {
      if (!work_.wait_for(g, kIdleEnd, [&] { return !tasks_.empty() || stopping_; }) || tasks_.empty()) break;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      --idle_;
      for (bool more = true; more;) {
        g.unlock();
        task.run();
        task.run = nullptr;  // what the task holds goes before its group hears of the end
        HelperGroup* ended = task.group;
        g.lock();
        // A task waiting for a helper gets this one; else it goes back.
        more = !waiting_.empty();
        if (more) {
          task = std::move(waiting_.front());
          waiting_.pop_front();
        } else {
          give();
        }
        g.unlock();
        ended->end();
        g.lock();
      }
      ++idle_;
    }
    --idle_;
    if (--threads_ == 0) gone_.notify_all();
  }

  const std::size_t size_;
  std::atomic<std::ptrdiff_t> free_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable gone_;
  std::deque<Task> tasks_;    // handed to threads; under lock_, as all below
  std::deque<Task> waiting_;  // waiting for a helper to come free
  std::size_t idle_ = 0;     // threads waiting for a task, or started and about to
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

// Runs work(i) for every i below n on the calling thread and on up to
// `max_helpers` helpers taken from `budget`: before each item the caller adds
// a helper when items are left and the budget has one, so work that starts
// while the budget is spent still spreads once others give theirs back.
// Returns when every item is done; each index is taken exactly once.
template <class Work>
void run_shared(std::size_t n, ThreadBudget& budget, std::size_t max_helpers, const Work& work) {
  std::atomic<std::size_t> next{0};
  HelperGroup helpers;
  auto helper = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
  };
  for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
    while (helpers.size() < max_helpers && next.load(std::memory_order_relaxed) < n && budget.try_run(helpers, helper)) {
    }
    work(i);
  }
  helpers.wait();
}

}  // namespace tavro::sync
