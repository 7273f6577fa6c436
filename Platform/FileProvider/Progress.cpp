#include "Platform/FileProvider/Progress.h"

#include <cmath>
#include <utility>

namespace qm::fp {

std::shared_ptr<Progress> Progress::withTotalUnitCount(std::int64_t total) {
  return std::make_shared<Progress>(total);
}

void Progress::setFractionCompleted(double fraction) {
  if (!std::isfinite(fraction) || fraction < 0) fraction = std::isnan(fraction) || fraction < 0 ? 0 : 1;
  if (fraction > 1) fraction = 1;
  // total_ is small (1 or 100) in practice; the product of a clamped fraction never exceeds it.
  completed_.store(static_cast<std::int64_t>(std::trunc(fraction * static_cast<double>(total_))));
}

void Progress::cancel() {
  std::function<void()> handler;
  {
    MutexLock lock(mutex_);
    cancelled_.store(true);
    handler = takeHandlerIfDue();
  }
  // The handler may call back into this progress (or take locks of its own): never under our lock.
  if (handler) handler();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
  std::function<void()> due;
  {
    MutexLock lock(mutex_);
    handler_ = std::move(handler);
    handlerRan_ = false;
    due = takeHandlerIfDue();
  }
  if (due) due();
}

std::function<void()> Progress::takeHandlerIfDue() {
  if (!cancelled_.load() || handlerRan_ || !handler_) return nullptr;
  handlerRan_ = true;
  return std::exchange(handler_, nullptr);
}

}  // namespace qm::fp
