#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/Task.h"

namespace qm::testing {

// Blocks as a request to a service that never answers does: until the calling task is cancelled, or
// `limit` passes. Whether the task was cancelled.
inline bool awaitCancellation(std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, Task::currentStopToken(), limit, [] { return false; });
  return Task::isCancelled();
}

}  // namespace qm::testing
