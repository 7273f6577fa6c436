#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Platform/Mutex.h"
#include "Platform/ThreadSafety.h"

namespace qm::fs {

// The volume tree's one lock. It guards every field of the tree, of every node (write-back's fields
// included) and write-back's own tables.
//
// Not re-entrant, and it knows its owner: taking it on the thread that already holds it, or releasing
// it from another thread, stops the process with a message instead of deadlocking, and assertHeld() /
// assertNotHeld() turn the lock rules of the tree's operations into test failures.
//
// Functions that must run with the lock held take a `const TreeLock::Held&` proof. Only a Guard makes
// one, so a call without the lock held does not compile:
//
//   TreeLock::Guard guard(tree->lock());
//   tree->remove(node, folder, guard);
//
// Hold it only for short sections: never across a provider call, network or file I/O, or a wait on
// another task.
class QM_CAPABILITY("mutex") TreeLock {
 public:
  class Guard;

  // The proof that the calling thread holds the lock. Cannot be made, copied or stored apart from its
  // Guard.
  class Held {
   public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    TreeLock& lock() const { return *lock_; }

   private:
    friend class Guard;
    explicit Held(TreeLock& lock) : lock_(&lock) {}
    TreeLock* lock_;
  };

  // Holds the lock for its scope and is the proof of it. May be released and taken again inside its
  // scope (unlock()/relock()); using it as a proof while released fails assertHeld().
  class QM_SCOPED_CAPABILITY Guard : public Held {
   public:
    explicit Guard(TreeLock& lock) QM_ACQUIRE(lock);
    ~Guard() QM_RELEASE();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void unlock() QM_RELEASE();
    void relock() QM_ACQUIRE();
    bool ownsLock() const { return owns_; }

   private:
    bool owns_ = false;
  };

  TreeLock() = default;
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

  void lock() QM_ACQUIRE();
  void unlock() QM_RELEASE();

  bool isHeldByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Stops the process when the calling thread does not hold the lock.
  void assertHeld() const QM_ASSERT_CAPABILITY(this);
  // Stops the process when the calling thread holds the lock (it would deadlock taking it).
  void assertNotHeld() const;

  // For benchmarks: while on, the lock keeps the longest time it was held (since the last reset).
  void setMeasuringHolds(bool on) { measuring_.store(on, std::memory_order_relaxed); }
  std::chrono::nanoseconds longestHold() const { return std::chrono::nanoseconds(longestHoldNs_.load()); }
  void resetLongestHold() { longestHoldNs_.store(0); }

  // Replaces what happens on misuse (tests turn it into an exception); an empty handler restores the
  // default, which writes the message to stderr and aborts. Returns the previous handler.
  using MisuseHandler = void (*)(const char* message);
  static MisuseHandler setMisuseHandler(MisuseHandler handler);

 private:
  static void misuse(const char* message);

  Mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> measuring_{false};
  std::chrono::steady_clock::time_point acquiredAt_;  // written and read with mutex_ held
  std::atomic<std::int64_t> longestHoldNs_{0};
};

}  // namespace qm::fs
