/*
 * Supplies the system time through one shared clock, and a manual time that changes only through
 * advance or set. Both change the time under the mutex, release it, then call the listeners that
 * are still alive.
 */
#include "Platform/Clock.h"

namespace qm {
namespace {

class SystemClock final : public Clock {
 public:
  Date now() const override { return Date::now(); }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

Date ManualClock::now() const {
  MutexLock lock(mutex_);
  return now_;
}

void ManualClock::advance(double seconds) {
  {
    MutexLock lock(mutex_);
    now_ = now_.addingSeconds(seconds);
  }
  notifyListeners();
}

void ManualClock::set(Date date) {
  {
    MutexLock lock(mutex_);
    now_ = date;
  }
  notifyListeners();
}

std::shared_ptr<void> ManualClock::addListener(std::function<void()> listener) {
  auto shared = std::make_shared<std::function<void()>>(std::move(listener));
  MutexLock lock(mutex_);
  listeners_.push_back(shared);
  return shared;
}

void ManualClock::notifyListeners() {
  // Strong references keep each listener alive through its call even if its token is dropped
  // meanwhile. Calling without the lock lets a listener use now() or addListener().
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    MutexLock lock(mutex_);
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : listeners_) {
      if (auto l = weak.lock()) live.push_back(std::move(l));
    }
  }
  for (const auto& l : live) (*l)();
}

}  // namespace qm
