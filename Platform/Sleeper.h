#pragma once

#include <memory>
#include <vector>

#include "Platform/Mutex.h"

namespace qm {

// Waits between retries. A sleep ends early with CancellationError when the current task is
// cancelled. Tests inject a RecordingSleeper, which records the durations and returns at once.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(double seconds) = 0;

  static std::shared_ptr<Sleeper> real();
};

class RecordingSleeper : public Sleeper {
 public:
  void sleep(double seconds) override QM_EXCLUDES(mutex_);
  std::vector<double> recorded() const QM_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::vector<double> recorded_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm
