/*
 * Provides a sleeper that blocks the calling thread and one that only records durations; both
 * throw when the current task is already cancelled, even for a zero wait.
 */
#include "Platform/Sleeper.h"

#include <chrono>
#include <condition_variable>

#include "Platform/Task.h"

namespace qm {
namespace {

class RealSleeper final : public Sleeper {
 public:
  void sleep(double seconds) override {
    Task::checkCancellation();
    if (seconds <= 0) return;
    // Nothing ever notifies: the wait ends at the deadline or when the task is cancelled.
    Mutex mutex;
    // Only the _any variant of the condition variable can wait on a stop token.
    std::condition_variable_any wake;
    MutexLock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    lock.waitUntil(wake, Task::currentStopToken(), deadline, [] { return false; });
    // The wait ends alike on timeout and on cancellation; this check turns the latter into the
    // error.
    Task::checkCancellation();
  }
};

}  // namespace

std::shared_ptr<Sleeper> Sleeper::real() {
  static const auto sleeper = std::make_shared<RealSleeper>();
  return sleeper;
}

void RecordingSleeper::sleep(double seconds) {
  Task::checkCancellation();
  MutexLock lock(mutex_);
  recorded_.push_back(seconds);
}

std::vector<double> RecordingSleeper::recorded() const {
  MutexLock lock(mutex_);
  return recorded_;
}

}  // namespace qm
