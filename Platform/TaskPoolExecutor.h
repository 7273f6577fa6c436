#pragma once

#include "Platform/Executor.h"

namespace qm {

// The process-wide growing TaskPool as an Executor: for work that may wait on other tasks, such as the
// volume's requests (the pool starts a thread whenever none is idle, so a waiter never starves its work).
class TaskPoolExecutor final : public Executor {
 public:
  void submit(std::function<void()> job) override;
};

}  // namespace qm
