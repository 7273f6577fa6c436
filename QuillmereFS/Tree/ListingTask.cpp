#include "QuillmereFS/Tree/ListingTask.h"

#include <utility>

#include "Platform/Task.h"

namespace qm::fs {

class ListingTask::State {
 public:
  std::stop_token stopToken() const { return stop_.get_token(); }

  void settle(std::optional<Result> result, std::exception_ptr error) {
    qm::MutexLock lock(mutex_);
    if (done_) return;
    done_ = true;
    result_ = std::move(result);
    error_ = std::move(error);
    changed_.notify_all();
  }

  bool isDone() {
    qm::MutexLock lock(mutex_);
    return done_;
  }

  bool isCancelled() {
    qm::MutexLock lock(mutex_);
    return cancelled_;
  }

  bool join() {
    qm::MutexLock lock(mutex_);
    if (cancelled_) return false;
    ++waiters_;
    return true;
  }

  int waiters() {
    qm::MutexLock lock(mutex_);
    return waiters_;
  }

  void cancel() {
    {
      qm::MutexLock lock(mutex_);
      cancelled_ = true;
    }
    stop_.request_stop();
  }

  const Result& wait(std::stop_token waiter) {
    bool cancelListing = false;
    {
      qm::MutexLock lock(mutex_);
      const bool done = lock.wait(changed_, std::move(waiter), [this]() QM_REQUIRES(mutex_) { return done_; });
      --waiters_;
      if (done) {
        if (error_) std::rethrow_exception(error_);
        return *result_;  // set once, never changed after
      }
      if (waiters_ == 0) cancelListing = cancelled_ = true;
    }
    // Outside the lock: stopping runs the listing's stop callbacks (a transfer's wake-up) here.
    if (cancelListing) stop_.request_stop();
    throw CancellationError();
  }

 private:
  std::stop_source stop_;
  qm::Mutex mutex_;
  std::condition_variable_any changed_;
  bool done_ QM_GUARDED_BY(mutex_) = false;
  bool cancelled_ QM_GUARDED_BY(mutex_) = false;
  int waiters_ QM_GUARDED_BY(mutex_) = 0;
  std::optional<Result> result_ QM_GUARDED_BY(mutex_);
  std::exception_ptr error_ QM_GUARDED_BY(mutex_);
};

ListingTask ListingTask::started() {
  ListingTask task;
  task.state_ = std::make_shared<State>();
  return task;
}

std::stop_token ListingTask::stopToken() const { return state_->stopToken(); }

void ListingTask::succeed(Result result) const { state_->settle(std::move(result), nullptr); }

void ListingTask::fail(std::exception_ptr error) const { state_->settle(std::nullopt, std::move(error)); }

void ListingTask::cancel() const { state_->cancel(); }

bool ListingTask::isDone() const { return state_->isDone(); }

bool ListingTask::isCancelled() const { return state_->isCancelled(); }

bool ListingTask::join() const { return state_->join(); }

int ListingTask::waiters() const { return state_->waiters(); }

const ListingTask::Result& ListingTask::wait() const { return state_->wait(Task::currentStopToken()); }

}  // namespace qm::fs
