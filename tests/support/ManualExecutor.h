#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "Platform/Executor.h"

namespace qm::testing {

// Keeps jobs until the test runs them, on the test's own thread.
class ManualExecutor final : public Executor {
 public:
  void submit(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // Runs the queued jobs, and those they queue meanwhile, in order until none is left; returns how
  // many ran.
  int runAll() {
    int ran = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return ran;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++ran;
    }
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace qm::testing
