#pragma once

#include "QuillmereFS/Tree/Executor.h"

namespace qm::fs {

// The process-wide growing TaskPool as an Executor: for request work, which may wait on listings and
// other tasks (the pool starts a thread whenever none is idle, so a waiter never starves its work).
class TaskPoolExecutor final : public Executor {
 public:
  void submit(std::function<void()> job) override;
};

}  // namespace qm::fs
