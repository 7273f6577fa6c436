#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Date.h"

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

  Date now() const override;
  void advance(double seconds);
  void set(Date date);

  // Returns a token; the listener stays registered while the token lives.
  std::shared_ptr<void> addListener(std::function<void()> listener);

 private:
  void notifyListeners();

  mutable std::mutex mutex_;
  Date now_;
  std::vector<std::weak_ptr<std::function<void()>>> listeners_;
};

}  // namespace qm
