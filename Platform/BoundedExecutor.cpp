/*
 * Runs submitted jobs on a fixed set of threads that share one queue, in the order they were
 * queued. The queue, the stop flag and the condition variable sit in a State that each thread
 * co-owns, so a detached thread can still use them. Once the flag is set, submit drops new jobs
 * and threads leave the loop even if work was queued.
 */
#include "Platform/BoundedExecutor.h"

#include <utility>

namespace qm {

// Shared with the threads, so a thread left to end by itself never touches a destroyed executor.
struct BoundedExecutor::State {
  Mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue QM_GUARDED_BY(mutex);
  bool stopping QM_GUARDED_BY(mutex) = false;
};

BoundedExecutor::BoundedExecutor(std::string name, std::size_t threads)
    : name_(std::move(name)), threadCount_(threads == 0 ? 1 : threads), state_(std::make_shared<State>()) {
  threads_.reserve(threadCount_);
  for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([state = state_] { run(state); });
}

BoundedExecutor::~BoundedExecutor() { shutdown(); }

void BoundedExecutor::submit(std::function<void()> job) {
  {
    MutexLock lock(state_->mutex);
    if (state_->stopping) return;  // `job` is destroyed on return, outside the lock
    state_->queue.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

void BoundedExecutor::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(state_->mutex);
    state_->stopping = true;
    // Swapped out under the lock but destroyed after it: a job's destructor may run code that
    // calls submit(), which takes the same mutex.
    dropped.swap(state_->queue);
  }
  state_->wake.notify_all();
  dropped.clear();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    // A thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void BoundedExecutor::run(const std::shared_ptr<State>& state) {
  for (;;) {
    // Declared inside the loop, so a finished job and its captures are destroyed before the next
    // wait.
    std::function<void()> job;
    {
      MutexLock lock(state->mutex);
      lock.wait(state->wake, [&]() QM_NO_THREAD_SAFETY_ANALYSIS { return state->stopping || !state->queue.empty(); });
      if (state->stopping) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    job();
  }
}

}  // namespace qm
