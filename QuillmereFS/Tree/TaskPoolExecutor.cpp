/*
 * Moves each job on to the process-wide pool and keeps no state.
 */
#include "QuillmereFS/Tree/TaskPoolExecutor.h"

#include <utility>

#include "Platform/Task.h"

namespace qm::fs {

void TaskPoolExecutor::submit(std::function<void()> job) { TaskPool::shared().submit(std::move(job)); }

}  // namespace qm::fs
