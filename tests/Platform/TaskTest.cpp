#include "Platform/Task.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Sleeper.h"

namespace qm {
namespace {

TEST(TaskTest, ReturnsValueOrRethrows) {
  EXPECT_EQ(runTask([] { return 42; }).value(), 42);
  auto failing = runTask([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.value(), std::runtime_error);
}

TEST(TaskTest, CancellationIsAmbientToTheTask) {
  std::latch started(1);
  auto task = runTask([&] {
    started.count_down();
    // A real sleep that ends as soon as the task is cancelled.
    Sleeper::real()->sleep(30);
    return 1;
  });
  started.wait();
  EXPECT_FALSE(Task::isCancelled());  // the caller is not the task
  task.cancel();
  EXPECT_THROW(task.value(), CancellationError);
}

TEST(TaskTest, TasksWaitingOnTasksNeverStarve) {
  // Each task waits for the next one; a fixed-size pool smaller than the chain would deadlock.
  std::function<int(int)> chain = [&](int depth) -> int {
    if (depth == 0) return 0;
    return runTask([&, depth] { return chain(depth - 1); }).value() + 1;
  };
  EXPECT_EQ(runTask([&] { return chain(40); }).value(), 40);
}

TEST(TaskTest, APoolEndsCleanlyWhenAJobSubmitsAnotherWhileItIsDestroyed) {
  std::atomic<bool> secondRan{false};
  std::latch started(1);
  {
    TaskPool pool;
    pool.submit([&] {
      started.count_down();
      // Still running when the pool's destructor takes its threads.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pool.submit([&] { secondRan = true; });
    });
    started.wait();
  }  // a thread left unjoined here would end the process
  EXPECT_TRUE(secondRan);
}

// A program ends its pool before main returns: what is queued and what running jobs submit meanwhile
// still runs, every thread is joined by the time end() returns, and later jobs are dropped unrun.
TEST(TaskTest, EndingAPoolRunsWhatIsLeftJoinsItsThreadsAndDropsLaterJobs) {
  TaskPool pool;
  std::atomic<int> ran{0};
  std::atomic<bool> threadsEnded{true};
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pool.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
      });
      ++ran;
    });
  }
  // A thread's locals go before its end; this one marks a job's thread that outlived end().
  struct Mark {
    std::atomic<bool>* ended;
    ~Mark() {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended->store(true);
    }
  };
  pool.submit([&] {
    threadsEnded = false;
    thread_local Mark mark{&threadsEnded};
    (void)mark;
  });
  pool.end();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_TRUE(threadsEnded.load()) << "a thread of the pool was still ending after end()";

  auto dropped = std::make_shared<int>(0);
  bool laterRan = false;
  pool.submit([&laterRan, dropped] { laterRan = true; });
  EXPECT_EQ(dropped.use_count(), 1) << "a job submitted after end() is destroyed at once";
  EXPECT_FALSE(laterRan);
  pool.end();  // again: nothing to do
}

TEST(TaskTest, ScopeRestoresThePreviousToken) {
  std::stop_source outer;
  std::stop_source inner;
  TaskScope a(outer.get_token());
  {
    TaskScope b(inner.get_token());
    inner.request_stop();
    EXPECT_THROW(Task::checkCancellation(), CancellationError);
  }
  EXPECT_FALSE(Task::isCancelled());
}

TEST(TaskTest, RecordingSleeperRecordsAndHonoursCancellation) {
  RecordingSleeper sleeper;
  sleeper.sleep(2);
  sleeper.sleep(4);
  EXPECT_EQ(sleeper.recorded(), (std::vector<double>{2, 4}));
  std::stop_source source;
  source.request_stop();
  TaskScope scope(source.get_token());
  EXPECT_THROW(sleeper.sleep(1), CancellationError);
}

}  // namespace
}  // namespace qm
