#pragma once

#include <functional>

namespace qm {

// Where work runs (the volume keeps one per role). submit() never runs the job inline and never
// blocks: queues are unbounded, because callers submit with their own locks held. A job that is
// dropped unrun (at shutdown) is destroyed, so a promise it owns reports a broken promise to its waiters.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void submit(std::function<void()> job) = 0;
};

}  // namespace qm
