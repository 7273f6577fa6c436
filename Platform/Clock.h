#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Platform/Date.h"
#include "Platform/Mutex.h"

namespace qm {

// The time source of everything time-driven. Production code takes a Clock so that tests can use a
// ManualClock and never wait for real seconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;

  static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to. Listeners (the Scheduler) are called after every advance, on
// the advancing thread, so timers fire deterministically.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Date start = Date(700000000)) : now_(start) {}

  Date now() const override QM_EXCLUDES(mutex_);
  void advance(double seconds) QM_EXCLUDES(mutex_);
  void set(Date date) QM_EXCLUDES(mutex_);

  // Returns a token; the listener stays registered while the token lives.
  std::shared_ptr<void> addListener(std::function<void()> listener) QM_EXCLUDES(mutex_);

 private:
  void notifyListeners() QM_EXCLUDES(mutex_);

  mutable Mutex mutex_;
  Date now_ QM_GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<std::function<void()>>> listeners_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm
