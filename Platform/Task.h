#pragma once

// Tasks and cancellation.
//
// Calls block on worker threads. An unstructured task is a function run on the shared TaskPool, which
// grows on demand, so a task that waits for another task can never starve it. Each task carries a
// std::stop_source; code running inside it reads the ambient stop token through Task::isCancelled() /
// Task::checkCancellation(), and the HTTP transport and the Sleeper read it too, so a cancelled task
// stops at its next network call or sleep.
//
// Work that runs once for many waiters must not stop because one waiter is cancelled. A link
// resolution or a folder listing runs in a task of its own, shared through TaskHandle (a shared
// future); a chunk fetch runs on the read cache's own fetch threads; a token refresh runs on the
// thread of the caller that started it, under a stop token of its own. In each case cancelling one
// waiter cancels neither the work nor the other waiters. TaskHandle's waits do not observe the waiter's
// own cancellation (a waiter that must stop early checks after the wait); the token manager's do.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace qm {

class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

class Task {
 public:
  // The stop token of the task running on this thread (a never-stopping token outside any task).
  static std::stop_token currentStopToken();
  static bool isCancelled() { return currentStopToken().stop_requested(); }
  static void checkCancellation() {
    if (isCancelled()) throw CancellationError();
  }
};

// Makes `token` the ambient stop token of this thread for the scope's lifetime.
class TaskScope {
 public:
  explicit TaskScope(std::stop_token token);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  std::stop_token previous_;
};

// The process-wide pool of unstructured tasks: an idle thread takes the next job, and a new thread is
// started whenever no thread is idle. Idle threads end after a while.
//
// A program ends the shared pool before main returns (ProgramLifetime), never leaving its threads
// to the destruction of statics: by then the libraries its jobs use may have cleaned up already.
class TaskPool {
 public:
  static TaskPool& shared();
  // Never runs `job` inline. After end(), `job` is destroyed unrun on the calling thread.
  void submit(std::function<void()> job);
  // Runs every queued job and whatever the running ones submit meanwhile, and joins every thread;
  // from then on nothing runs. Not from one of the pool's own jobs. Safe to call again; the
  // destructor calls it for a pool nobody ended.
  void end();
  ~TaskPool();

  TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_future<T> future, std::shared_ptr<std::stop_source> stop)
      : future_(std::move(future)), stop_(std::move(stop)) {}

  bool valid() const { return future_.valid(); }
  // Blocks until the task ends; returns its value or rethrows its error.
  decltype(auto) value() const { return future_.get(); }
  void wait() const { future_.wait(); }
  bool isDone() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void cancel() const {
    if (stop_) stop_->request_stop();
  }
  std::stop_token stopToken() const { return stop_ ? stop_->get_token() : std::stop_token(); }
  const std::shared_future<T>& future() const { return future_; }

 private:
  std::shared_future<T> future_;
  std::shared_ptr<std::stop_source> stop_;
};

// Starts `fn` as an unstructured task with a stop source of its own.
template <class F>
auto runTask(F&& fn) -> TaskHandle<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto stop = std::make_shared<std::stop_source>();
  auto promise = std::make_shared<std::promise<R>>();
  std::shared_future<R> future = promise->get_future().share();
  TaskPool::shared().submit([fn = std::forward<F>(fn), promise, stop]() mutable {
    TaskScope scope(stop->get_token());
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return TaskHandle<R>(std::move(future), std::move(stop));
}

}  // namespace qm
