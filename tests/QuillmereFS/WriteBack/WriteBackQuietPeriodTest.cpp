#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/QuillmereFS/WriteBack/WriteBackFixture.h"

namespace qm::fs::wbtest {
namespace {

// Steps that are exact in binary, so the clock's sums land on the deadlines exactly.
constexpr double kGap = 1.0 / 128;

class WriteBackQuietPeriodTest : public WriteBackFixture {};

TEST_F(WriteBackQuietPeriodTest, ABurstOfWritesKeepsOneTimerAndUploadsOnePeriodAfterItsLastWrite) {
  const std::size_t before = scheduler->pendingCount();
  // Closed all along: only the writes keep the checks from uploading.
  const auto node = create("burst.txt");
  std::string expected;
  std::size_t mostPending = 0;
  for (int i = 0; i < 1000; ++i) {  // 7.8 s of writes, more than five quiet periods
    const std::string piece = std::to_string(i) + ",";
    write(node, piece, static_cast<std::int64_t>(expected.size()));
    expected += piece;
    mostPending = std::max(mostPending, scheduler->pendingCount() - before);
    advance(kGap);
  }
  EXPECT_LE(mostPending, 1u);
  EXPECT_EQ(remote->count("upload"), 0);
  advance(WriteBack::kQuietPeriod - 2 * kGap);
  EXPECT_EQ(remote->count("upload"), 0);
  advance(kGap);  // one quiet period after the last write
  EXPECT_EQ(remote->count("upload"), 1);
  EXPECT_EQ(remoteContents("burst.txt"), expected);
  EXPECT_EQ(scheduler->pendingCount(), before);
}

TEST_F(WriteBackQuietPeriodTest, EveryCloseSinceTheLastWriteStillHasItsOwnCheck) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "x");
  advance(0.5);
  close(node);  // its check is due at 2.0
  advance(0.5);
  open(node);
  advance(0.75);
  close(node);  // the write's check at 1.5 found the file open
  advance(0.125);
  EXPECT_TRUE(remoteNames().empty());
  advance(0.125);  // 2.0: the first close's check, not the second's at 3.25
  EXPECT_EQ(remoteContents("a.txt"), "x");
}

TEST_F(WriteBackQuietPeriodTest, AClockSetBackStillUploadsOnePeriodAfterTheLastWrite) {
  const auto node = create("a.txt");
  write(node, "old");
  clock->set(clock->now().addingSeconds(-60));
  write(node, "new");
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remoteContents("a.txt"), "new");
}

}  // namespace
}  // namespace qm::fs::wbtest
