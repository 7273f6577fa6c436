#include "Platform/Scheduler.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(ManualSchedulerTest, RunsByDeadlineThenSchedulingOrderAndOnlyWhenDue) {
  auto clock = std::make_shared<ManualClock>(Date(1000));
  ManualScheduler scheduler(clock);
  std::vector<std::string> ran;
  scheduler.schedule(30, [&] { ran.push_back("30s"); });
  scheduler.schedule(1.5, [&] { ran.push_back("1.5s a"); });
  scheduler.schedule(1.5, [&] { ran.push_back("1.5s b"); });
  scheduler.schedule(0, [&] {
    ran.push_back("0s");
    // Scheduled from a callback: runs at its own deadline, within the same advance.
    scheduler.schedule(1, [&] { ran.push_back("0s+1s at " + std::to_string(clock->now().secondsSinceReferenceDate())); });
  });
  EXPECT_TRUE(ran.empty());  // never inline

  scheduler.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"0s"}));
  scheduler.advance(1.5);
  EXPECT_EQ(ran, (std::vector<std::string>{"0s", "0s+1s at 1001.000000", "1.5s a", "1.5s b"}));
  EXPECT_EQ(clock->now(), Date(1001.5));
  scheduler.advance(28.4);
  EXPECT_EQ(ran.size(), 4u);
  EXPECT_EQ(scheduler.pendingCount(), 1u);
  scheduler.advance(1);
  EXPECT_EQ(ran.back(), "30s");
}

TEST(ManualSchedulerTest, ShutdownDropsPendingAndLaterTimers) {
  auto clock = std::make_shared<ManualClock>();
  ManualScheduler scheduler(clock);
  int runs = 0;
  scheduler.schedule(1, [&] { ++runs; });
  scheduler.shutdown();
  scheduler.schedule(0, [&] { ++runs; });
  scheduler.advance(10);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// Counts the wake-ups of the thread that would sleep until the earliest deadline.
class WakeCountingScheduler final : public Scheduler {
 public:
  explicit WakeCountingScheduler(std::shared_ptr<Clock> clock) : Scheduler(std::move(clock)) {}
  int wakeUps = 0;

 private:
  void wakeUp() override { ++wakeUps; }
};

TEST(SchedulerTest, OnlyATimerThatBecomesTheEarliestWakesTheThread) {
  // A burst of new files arms one quiet-period timer each, every one later than the first; the
  // thread sleeping until the first has nothing to look at for them.
  WakeCountingScheduler scheduler(std::make_shared<ManualClock>());
  scheduler.schedule(10, [] {});
  EXPECT_EQ(scheduler.wakeUps, 1);
  scheduler.schedule(20, [] {});
  scheduler.schedule(10, [] {});  // due with the first, after it
  EXPECT_EQ(scheduler.wakeUps, 1);
  scheduler.schedule(5, [] {});
  EXPECT_EQ(scheduler.wakeUps, 2);
  scheduler.shutdown();
  EXPECT_EQ(scheduler.wakeUps, 3);
}

// Records where jobs go and runs them on a thread of its own.
class RecordingExecutor : public Executor {
 public:
  void submit(std::function<void()> job) override {
    ++submitted;
    std::thread(std::move(job)).detach();
  }
  std::atomic<int> submitted{0};
};

TEST(ThreadSchedulerTest, PostsDueCallbacksToThePool) {
  auto pool = std::make_shared<RecordingExecutor>();
  auto scheduler = ThreadScheduler::create(Clock::system(), pool);
  std::promise<std::thread::id> ranOn;
  const auto caller = std::this_thread::get_id();
  scheduler->schedule(0.01, [&] { ranOn.set_value(std::this_thread::get_id()); });
  auto future = ranOn.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(future.get(), caller);
  EXPECT_EQ(pool->submitted, 1);

  // A timer far ahead is dropped by shutdown, which also ends the thread.
  scheduler->schedule(3600, [] {});
  scheduler->shutdown();
  EXPECT_EQ(scheduler->pendingCount(), 0u);
}

}  // namespace
}  // namespace qm
