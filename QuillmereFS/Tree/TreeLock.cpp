/*
 * Wraps a mutex with a record of the thread that owns it, so that wrong use is reported through
 * one replaceable handler. The owner is stored after the mutex is taken and cleared before it is
 * released. Guard remembers whether it still owns the lock.
 */
#include "QuillmereFS/Tree/TreeLock.h"

#include <cstdio>
#include <cstdlib>

namespace qm::fs {
namespace {

std::atomic<TreeLock::MisuseHandler> misuseHandler{nullptr};

}  // namespace

TreeLock::MisuseHandler TreeLock::setMisuseHandler(MisuseHandler handler) { return misuseHandler.exchange(handler); }

void TreeLock::misuse(const char* message) {
  if (const auto handler = misuseHandler.load()) {
    handler(message);
    return;
  }
  std::fprintf(stderr, "tree lock misuse: %s\n", message);
  std::abort();
}

void TreeLock::lock() {
  if (isHeldByCurrentThread()) misuse("taken again by the thread that holds it");
  mutex_.lock();
  // Relaxed order is enough: a thread's own id is stored only by that thread, so its ownership
  // test cannot be misled by other threads' writes.
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (measuring_.load(std::memory_order_relaxed)) acquiredAt_ = std::chrono::steady_clock::now();
}

void TreeLock::unlock() {
  if (!isHeldByCurrentThread()) misuse("released by a thread that does not hold it");
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  // An empty start time means measuring was switched on during this hold, which is then not
  // counted.
  if (measuring_.load(std::memory_order_relaxed) && acquiredAt_ != std::chrono::steady_clock::time_point()) {
    const std::int64_t held =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - acquiredAt_).count();
    std::int64_t longest = longestHoldNs_.load();
    // A failed exchange reloads `longest`, so a concurrent reset is compared afresh.
    while (held > longest && !longestHoldNs_.compare_exchange_weak(longest, held)) {
    }
    acquiredAt_ = {};
  }
  mutex_.unlock();
}

void TreeLock::assertHeld() const {
  if (!isHeldByCurrentThread()) misuse("expected to be held by this thread");
}

void TreeLock::assertNotHeld() const {
  if (isHeldByCurrentThread()) misuse("held by this thread where it must not be");
}

TreeLock::Guard::Guard(TreeLock& lock) : Held(lock) {
  lock.lock();
  owns_ = true;
}

TreeLock::Guard::~Guard() {
  if (owns_) this->lock().unlock();
}

void TreeLock::Guard::unlock() {
  this->lock().unlock();
  owns_ = false;
}

void TreeLock::Guard::relock() {
  this->lock().lock();
  owns_ = true;
}

}  // namespace qm::fs
