#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Mutex.h"
#include "Platform/Executor.h"

namespace qm {

// Every timer of the process (the volume's upload quiet period and retry, the watcher's pause, the
// resume back-off). A min-heap of (deadline, sequence, callback) on a Clock; callbacks with equal deadlines run
// in the order they were scheduled. schedule() never runs the callback inline. Timers are never
// cancelled one by one (each callback decides for itself whether it still has work); shutdown() drops
// every pending one.
class Scheduler {
 public:
  using Callback = std::function<void()>;

  virtual ~Scheduler() = default;

  // Runs `fn` once `afterSeconds` (0 or more) have passed on the clock.
  void schedule(double afterSeconds, Callback fn);
  // Drops every pending timer and refuses new ones. Callbacks already handed on still run.
  virtual void shutdown();

  const std::shared_ptr<Clock>& clock() const { return clock_; }
  std::size_t pendingCount() const;

 protected:
  explicit Scheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  struct Entry {
    Date deadline;
    std::uint64_t sequence = 0;
    Callback callback;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
  };

  // Called after an entry was added that is now the earliest, and at shutdown (with mutex_ released).
  virtual void wakeUp() {}
  // Takes the earliest entry when it is due at `now`.
  bool popDue(Date now, Entry& out);

  const std::shared_ptr<Clock> clock_;
  mutable Mutex mutex_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_ QM_GUARDED_BY(mutex_);
  std::uint64_t nextSequence_ QM_GUARDED_BY(mutex_) = 0;
  bool stopped_ QM_GUARDED_BY(mutex_) = false;
};

// The production scheduler: one thread that sleeps until the earliest deadline and posts each due
// callback to an executor (never runs it on its own thread).
class ThreadScheduler final : public Scheduler {
 public:
  static std::shared_ptr<ThreadScheduler> create(std::shared_ptr<Clock> clock, std::shared_ptr<Executor> pool);
  ~ThreadScheduler() override;  // shutdown()

  // Also stops and joins the thread.
  void shutdown() override;

 private:
  ThreadScheduler(std::shared_ptr<Clock> clock, std::shared_ptr<Executor> pool);
  void wakeUp() override;
  void run();

  const std::shared_ptr<Executor> pool_;
  std::condition_variable wake_;
  std::thread thread_;
};

// The scheduler of tests, on a ManualClock: nothing runs until the test says so, and then on the
// test's thread, in deadline order.
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(std::shared_ptr<ManualClock> clock);

  // Moves the clock forward by `seconds`, stopping at each deadline on the way to run what is due
  // then (callbacks that schedule further timers inside the interval run too).
  void advance(double seconds);
  // Runs everything due at the current time, including callbacks scheduled meanwhile with no delay.
  void runUntilIdle();

 private:
  std::shared_ptr<ManualClock> manualClock_;
};

}  // namespace qm
