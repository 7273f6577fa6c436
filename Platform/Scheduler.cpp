/*
 * Keeps timers in a heap shared under mutex_ and hands each callback on once its deadline has
 * passed. Scheduling pushes an entry and wakes the sleeper only when that entry comes first; both
 * schedulers then take due entries through popDue. The threaded one submits them to its executor,
 * while the manual one moves its clock and runs them on the caller's thread. Callbacks are handed
 * on with mutex_ released, so they may schedule further timers.
 */
#include "Platform/Scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qm {

void Scheduler::schedule(double afterSeconds, Callback fn) {
  bool earliest = false;
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    // A negative or NaN delay fails the comparison and counts as 0, so the timer is due at once.
    const double delay = afterSeconds > 0 ? afterSeconds : 0;
    const std::uint64_t sequence = nextSequence_++;
    heap_.push(Entry{clock_->now().addingSeconds(delay), sequence, std::move(fn)});
    // Ties go to the lower sequence, so a new timer equal to the earliest deadline does not reach
    // the top.
    earliest = heap_.top().sequence == sequence;
  }
  // A timer behind the earliest one changes nothing for a thread sleeping until that one.
  if (earliest) wakeUp();
}

void Scheduler::shutdown() {
  // Declared outside the locked block so that the dropped callbacks are destroyed after mutex_ is
  // released; destroying their captures may run code that calls back into the scheduler.
  std::priority_queue<Entry, std::vector<Entry>, Later> dropped;
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    dropped.swap(heap_);
  }
  wakeUp();
}

std::size_t Scheduler::pendingCount() const {
  MutexLock lock(mutex_);
  return heap_.size();
}

bool Scheduler::popDue(Date now, Entry& out) {
  MutexLock lock(mutex_);
  if (heap_.empty() || heap_.top().deadline > now) return false;
  // priority_queue::top() is const; the entry is moved out just before pop(), which never reads it.
  out = std::move(const_cast<Entry&>(heap_.top()));
  heap_.pop();
  return true;
}

// --- ThreadScheduler

std::shared_ptr<ThreadScheduler> ThreadScheduler::create(std::shared_ptr<Clock> clock, std::shared_ptr<Executor> pool) {
  // The thread starts only after construction is complete. It holds a raw pointer because an
  // owning one would keep the scheduler alive and its destructor from ever running.
  auto scheduler = std::shared_ptr<ThreadScheduler>(new ThreadScheduler(std::move(clock), std::move(pool)));
  scheduler->thread_ = std::thread([raw = scheduler.get()] { raw->run(); });
  return scheduler;
}

ThreadScheduler::ThreadScheduler(std::shared_ptr<Clock> clock, std::shared_ptr<Executor> pool)
    : Scheduler(std::move(clock)), pool_(std::move(pool)) {}

ThreadScheduler::~ThreadScheduler() { shutdown(); }

void ThreadScheduler::shutdown() {
  Scheduler::shutdown();
  if (!thread_.joinable()) return;
  // A thread cannot join itself, so a call from the scheduler's own thread detaches instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ThreadScheduler::wakeUp() {
  // Taking the mutex orders the notification after the waiter's predicate check.
  { MutexLock lock(mutex_); }
  wake_.notify_one();
}

void ThreadScheduler::run() {
  // The clock may be wall time, which can jump: sleep at most this long before looking again.
  constexpr double kMaxSleepSeconds = 1.0;
  for (;;) {
    Entry due;
    while (popDue(clock_->now(), due)) {
      pool_->submit(std::move(due.callback));
      due = Entry{};
    }
    MutexLock lock(mutex_);
    if (stopped_) return;
    double wait = kMaxSleepSeconds;
    // A deadline 0.4 s away gives 0.4, one 10 s away gives 1, and an overdue one gives 0.
    if (!heap_.empty()) wait = std::min(wait, std::max(0.0, heap_.top().deadline.secondsSince(clock_->now())));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    // Timers added before this lock are already counted in the wait, so only a later change of the
    // sequence has to end the sleep.
    const std::uint64_t seen = nextSequence_;
    lock.waitUntil(wake_, deadline, [&]() QM_NO_THREAD_SAFETY_ANALYSIS { return stopped_ || nextSequence_ != seen; });
    if (stopped_) return;
  }
}

// --- ManualScheduler

ManualScheduler::ManualScheduler(std::shared_ptr<ManualClock> clock) : Scheduler(clock), manualClock_(std::move(clock)) {}

void ManualScheduler::advance(double seconds) {
  const Date target = manualClock_->now().addingSeconds(seconds);
  for (;;) {
    Date next;
    {
      MutexLock lock(mutex_);
      if (heap_.empty() || heap_.top().deadline > target) break;
      next = heap_.top().deadline;
    }
    // An overdue timer has a deadline behind the clock, which must not be set back. From time 0,
    // advance(10) with a timer at 3 that schedules another 4 s later stops at 3, 7 and then 10.
    if (next > manualClock_->now()) manualClock_->set(next);
    runUntilIdle();
  }
  if (target > manualClock_->now()) manualClock_->set(target);
  runUntilIdle();
}

// A callback that keeps rescheduling itself with no delay keeps this loop from ending.
void ManualScheduler::runUntilIdle() {
  Entry due;
  while (popDue(manualClock_->now(), due)) {
    auto callback = std::move(due.callback);
    due = Entry{};
    callback();
  }
}

}  // namespace qm
