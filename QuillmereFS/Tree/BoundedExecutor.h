#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Mutex.h"
#include "QuillmereFS/Tree/Executor.h"

namespace qm::fs {

// A fixed number of threads over an unbounded queue. Only for work that never waits on work queued in
// this same executor (a bounded pool whose jobs wait on each other can starve itself).
class BoundedExecutor final : public Executor {
 public:
  BoundedExecutor(std::string name, std::size_t threads);
  ~BoundedExecutor() override;  // shutdown()
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  void submit(std::function<void()> job) override;
  // Drops the queued jobs and every later one, lets running jobs end and joins the threads. Must not
  // be called from one of this executor's own jobs.
  void shutdown();

  std::size_t threadCount() const { return threadCount_; }

 private:
  void run();

  const std::string name_;
  const std::size_t threadCount_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_ QM_GUARDED_BY(mutex_);
  bool stopping_ QM_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace qm::fs
