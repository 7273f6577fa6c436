#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Mutex.h"

namespace qm::fp {

// The progress of one request, shared between the system (which reads it and may cancel it) and the
// task that does the work (which sets the counts). Every member may be used from any thread.
class Progress {
 public:
  static std::shared_ptr<Progress> withTotalUnitCount(std::int64_t total);

  std::int64_t totalUnitCount() const { return total_; }
  std::int64_t completedUnitCount() const { return completed_.load(); }
  void setCompletedUnitCount(std::int64_t count) { completed_.store(count); }
  // Sets the completed count to `fraction` of the total, truncated toward zero. A fraction that is not
  // a number counts as 0; one outside 0...1 is clamped, so no figure ever overflows.
  void setFractionCompleted(double fraction);

  bool isCancelled() const { return cancelled_.load(); }
  // Marks the progress cancelled and runs the cancellation handler, once, however often it is called.
  void cancel();
  // The handler runs at most once, on the thread that cancels. Set after a cancellation, it runs at
  // once on the calling thread, so a request whose task starts late still learns of it.
  void setCancellationHandler(std::function<void()> handler);

  explicit Progress(std::int64_t total) : total_(total) {}

 private:
  // The handler to run now (once cancelled, once per handler), taken out of its slot; else nothing.
  std::function<void()> takeHandlerIfDue() QM_REQUIRES(mutex_);

  const std::int64_t total_;
  std::atomic<std::int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};
  Mutex mutex_;
  std::function<void()> handler_ QM_GUARDED_BY(mutex_);
  bool handlerRan_ QM_GUARDED_BY(mutex_) = false;
};

}  // namespace qm::fp
