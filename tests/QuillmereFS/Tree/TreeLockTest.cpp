#include "QuillmereFS/Tree/TreeLock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qm::fs {
namespace {

struct Misuse : std::logic_error {
  using std::logic_error::logic_error;
};

class TreeLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = TreeLock::setMisuseHandler([](const char* message) { throw Misuse(message); });
  }
  void TearDown() override { TreeLock::setMisuseHandler(previous_); }

  TreeLock lock_;
  TreeLock::MisuseHandler previous_ = nullptr;
};

// Only a Guard makes the proof, so a function asking for it cannot be called without the lock.
static_assert(!std::is_constructible_v<TreeLock::Held, TreeLock&>);
static_assert(!std::is_copy_constructible_v<TreeLock::Held>);

// Takes the lock it already holds on purpose, which the static analysis rightly refuses.
void lockAgain(TreeLock& lock) QM_NO_THREAD_SAFETY_ANALYSIS { lock.lock(); }

TEST_F(TreeLockTest, ReportsReentryAndCallsWithTheWrongLockState) {
  EXPECT_THROW(lock_.assertHeld(), Misuse);
  EXPECT_NO_THROW(lock_.assertNotHeld());
  {
    TreeLock::Guard guard(lock_);
    EXPECT_NO_THROW(lock_.assertHeld());
    EXPECT_THROW(lock_.assertNotHeld(), Misuse);
    EXPECT_THROW(lockAgain(lock_), Misuse);  // would deadlock: not re-entrant

    guard.unlock();
    EXPECT_THROW(guard.lock().assertHeld(), Misuse);  // a released guard proves nothing
    guard.relock();
    EXPECT_NO_THROW(guard.lock().assertHeld());
  }
  EXPECT_THROW(lock_.assertHeld(), Misuse);
}

TEST_F(TreeLockTest, OwnershipIsPerThread) {
  TreeLock::Guard guard(lock_);
  bool heldElsewhere = true;
  std::thread([&] { heldElsewhere = lock_.isHeldByCurrentThread(); }).join();
  EXPECT_FALSE(heldElsewhere);
}

}  // namespace
}  // namespace qm::fs
