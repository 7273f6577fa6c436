#pragma once

#include <functional>

namespace qm::fs {

// Where the volume runs work, by role (see VolumeExecutors). submit() never runs the job inline and
// never blocks: queues are unbounded, because jobs are submitted with the tree lock held. A job that is
// dropped unrun (at shutdown) is destroyed, so a promise it owns reports a broken promise to its waiters.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void submit(std::function<void()> job) = 0;
};

}  // namespace qm::fs
