#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "Platform/ThreadSafety.h"

namespace qm {

// A std::mutex the thread-safety analysis knows about. Not re-entrant.
class QM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QM_ACQUIRE() { mutex_.lock(); }
  void unlock() QM_RELEASE() { mutex_.unlock(); }
  bool try_lock() QM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // For condition variables, which need the standard mutex itself.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; may be released early and taken again (for waits and unlocked calls).
class QM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QM_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() QM_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() QM_RELEASE() { lock_.unlock(); }
  void lock() QM_ACQUIRE() { lock_.lock(); }

  // Waits on `cv`, releasing the mutex meanwhile; the analysis sees the mutex held throughout.
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate predicate) {
    cv.wait(lock_, std::move(predicate));
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate predicate) {
    return cv.wait_until(lock_, deadline, std::move(predicate));
  }
  // The same waits ending early when `stop` is requested; they return the predicate's last value.
  template <class Predicate>
  bool wait(std::condition_variable_any& cv, std::stop_token stop, Predicate predicate) {
    return cv.wait(lock_, std::move(stop), std::move(predicate));
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(std::condition_variable_any& cv, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate predicate) {
    return cv.wait_until(lock_, std::move(stop), deadline, std::move(predicate));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Inside a function that holds `mutex` (QM_REQUIRES), releases it for the scope and takes it again
// at the end, also when an error leaves the scope: for a call that must not run under the lock.
class QM_SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mutex) QM_RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~MutexUnlock() QM_RELEASE() { mutex_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace qm
