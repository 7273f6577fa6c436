/*
 * Forwards each job to the shared task pool.
 */
#include "Platform/TaskPoolExecutor.h"

#include <utility>

#include "Platform/Task.h"

namespace qm {

void TaskPoolExecutor::submit(std::function<void()> job) { TaskPool::shared().submit(std::move(job)); }

}  // namespace qm
