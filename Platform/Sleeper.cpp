#include "Platform/Sleeper.h"

#include <chrono>
#include <condition_variable>

#include "Platform/Task.h"

namespace qm {
namespace {

class RealSleeper final : public Sleeper {
 public:
  void sleep(double seconds) override {
    Task::checkCancellation();
    if (seconds <= 0) return;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto token = Task::currentStopToken();
    wake.wait_for(lock, token, std::chrono::duration<double>(seconds), [] { return false; });
    Task::checkCancellation();
  }
};

}  // namespace

std::shared_ptr<Sleeper> Sleeper::real() {
  static const auto sleeper = std::make_shared<RealSleeper>();
  return sleeper;
}

void RecordingSleeper::sleep(double seconds) {
  Task::checkCancellation();
  std::lock_guard lock(mutex_);
  recorded_.push_back(seconds);
}

std::vector<double> RecordingSleeper::recorded() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

}  // namespace qm
