#include "Platform/Task.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "Platform/Mutex.h"

namespace qm {
namespace {

thread_local std::stop_token tCurrentToken;

constexpr auto kIdleLifetime = std::chrono::seconds(30);

}  // namespace

std::stop_token Task::currentStopToken() { return tCurrentToken; }

TaskScope::TaskScope(std::stop_token token) : previous_(std::move(tCurrentToken)) {
  tCurrentToken = std::move(token);
}

TaskScope::~TaskScope() { tCurrentToken = std::move(previous_); }

struct TaskPool::State {
  Mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs QM_GUARDED_BY(mutex);
  std::vector<std::thread> threads QM_GUARDED_BY(mutex);
  // Threads that ended on their own, to be joined.
  std::vector<std::thread::id> finished QM_GUARDED_BY(mutex);
  size_t idle QM_GUARDED_BY(mutex) = 0;
  // Set by end(): threads go once nothing is queued.
  bool stopping QM_GUARDED_BY(mutex) = false;
  // Set once end() has joined every thread: later jobs are dropped.
  bool ended QM_GUARDED_BY(mutex) = false;
};

TaskPool::TaskPool() : state_(std::make_shared<State>()) {}

TaskPool& TaskPool::shared() {
  static TaskPool pool;
  return pool;
}

void TaskPool::submit(std::function<void()> job) {
  MutexLock lock(state_->mutex);
  if (state_->ended) {
    lock.unlock();
    job = nullptr;
    return;
  }
  state_->jobs.push_back(std::move(job));
  if (state_->idle > state_->jobs.size() - 1) {
    state_->wake.notify_one();
    return;
  }
  // Reap threads that ended while idle so the vector does not grow for ever.
  for (auto id : state_->finished) {
    for (auto it = state_->threads.begin(); it != state_->threads.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        state_->threads.erase(it);
        break;
      }
    }
  }
  state_->finished.clear();
  state_->threads.emplace_back([state = state_] {
    MutexLock lock(state->mutex);
    for (;;) {
      if (state->jobs.empty()) {
        if (state->stopping) return;
        ++state->idle;
        const bool woke =
            lock.waitUntil(state->wake, std::chrono::steady_clock::now() + kIdleLifetime,
                           [&]() QM_REQUIRES(state->mutex) { return !state->jobs.empty() || state->stopping; });
        --state->idle;
        if (!woke) {
          state->finished.push_back(std::this_thread::get_id());
          return;
        }
        continue;
      }
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  });
}

void TaskPool::end() {
  // A job that is still running may submit another one, which starts a thread after the ones taken
  // here: keep joining until no thread is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      MutexLock lock(state_->mutex);
      state_->stopping = true;
      threads.swap(state_->threads);
      if (threads.empty()) {
        state_->ended = true;
        return;
      }
    }
    state_->wake.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

TaskPool::~TaskPool() { end(); }

}  // namespace qm
