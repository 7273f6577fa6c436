#include "QuillmereFS/Tree/BoundedExecutor.h"

#include <utility>

namespace qm::fs {

BoundedExecutor::BoundedExecutor(std::string name, std::size_t threads)
    : name_(std::move(name)), threadCount_(threads == 0 ? 1 : threads) {
  threads_.reserve(threadCount_);
  for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { run(); });
}

BoundedExecutor::~BoundedExecutor() { shutdown(); }

void BoundedExecutor::submit(std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;  // `job` is destroyed on return, outside the lock
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BoundedExecutor::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  dropped.clear();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void BoundedExecutor::run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mutex_);
      lock.wait(wake_, [this]() QM_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace qm::fs
