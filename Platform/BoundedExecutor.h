#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/Executor.h"

namespace qm {

// A fixed number of threads over an unbounded queue. Only for work that never waits on work queued in
// this same executor (a bounded pool whose jobs wait on each other can starve itself).
class BoundedExecutor final : public Executor {
 public:
  BoundedExecutor(std::string name, std::size_t threads);
  ~BoundedExecutor() override;  // shutdown()
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  void submit(std::function<void()> job) override;
  // Drops the queued jobs and every later one, lets running jobs end and joins the threads. Called
  // from one of its own jobs (the last owner let go there), it leaves that thread to end by itself.
  void shutdown();

  const std::string& name() const { return name_; }
  std::size_t threadCount() const { return threadCount_; }

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  const std::string name_;
  const std::size_t threadCount_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace qm
