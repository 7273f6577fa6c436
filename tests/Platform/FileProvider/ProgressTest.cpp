/*
 * Checks that a Progress runs its cancellation handler exactly once, whatever the order or number
 * of cancels and whichever thread they come from, and that fractions turn into whole completed
 * units.
 */
#include "Platform/FileProvider/Progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace qm::fp {
namespace {

TEST(ProgressTest, CancellingRunsTheHandlerOnceHoweverOftenItIsCancelled) {
  auto progress = Progress::withTotalUnitCount(1);
  int runs = 0;
  progress->setCancellationHandler([&] { ++runs; });
  progress->cancel();
  progress->cancel();
  EXPECT_TRUE(progress->isCancelled());
  EXPECT_EQ(runs, 1);
}

TEST(ProgressTest, AHandlerSetAfterTheCancellationRunsAtOnce) {
  auto progress = Progress::withTotalUnitCount(100);
  progress->cancel();
  int runs = 0;
  progress->setCancellationHandler([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  progress->cancel();
  EXPECT_EQ(runs, 1);
}

// The handler may be set before, between or after the two cancels, and may run on any of the three
// threads, hence the atomic counter. Repeating gives different interleavings a chance.
TEST(ProgressTest, ConcurrentCancellationAndHandlerRunItExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    auto progress = Progress::withTotalUnitCount(1);
    std::atomic<int> runs = 0;
    std::thread canceller([&] { progress->cancel(); });
    std::thread other([&] { progress->cancel(); });
    progress->setCancellationHandler([&] { ++runs; });
    canceller.join();
    other.join();
    EXPECT_EQ(runs.load(), 1);
  }
}

// The handler calls back into the same object. Running it under a non-recursive lock that these
// calls also need would hang here.
TEST(ProgressTest, AHandlerMayUseItsProgress) {
  auto progress = Progress::withTotalUnitCount(1);
  progress->setCancellationHandler([&] { progress->setCompletedUnitCount(progress->isCancelled() ? 1 : 0); });
  progress->cancel();
  EXPECT_EQ(progress->completedUnitCount(), 1);
}

// With 100 units 0.259 gives 25.9, cut to 25. Huge and infinite values have to be clamped before
// the conversion, as casting an out-of-range double to an integer is undefined; NaN counts as 0.
TEST(ProgressTest, FractionsAreTruncatedAndClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double fraction;
    std::int64_t expected;
  } cases[] = {{0.0, 0},  {0.259, 25}, {0.999, 99}, {1.0, 100},           {1e300, 100},
               {inf, 100}, {-inf, 0},  {-0.5, 0},  {std::nan(""), 0}};
  for (const auto& c : cases) {
    auto progress = Progress::withTotalUnitCount(100);
    progress->setFractionCompleted(c.fraction);
    EXPECT_EQ(progress->completedUnitCount(), c.expected) << c.fraction;
  }
}

}  // namespace
}  // namespace qm::fp
