/*
 * Lends out chunk buffers through shared pointers whose deleter puts them back on the kept list
 * while there is room. The background fill and take() both raise the count of made buffers, and
 * the fill stops once that count reaches the limit. List and count live in a block of their own,
 * which the deleter refers to weakly, so a returning buffer can tell whether the pool is gone.
 */
#include "QuillmereKit/Content/ChunkBufferPool.h"

#include <new>
#include <utility>

namespace qm {

ChunkBufferPool::ChunkBufferPool(std::size_t bufferSize, std::size_t maxKept)
    : bufferSize_(bufferSize), maxKept_(maxKept), kept_(std::make_shared<Kept>()) {}

ChunkBufferPool::~ChunkBufferPool() = default;

void ChunkBufferPool::fillInBackground() {
  // A finished thread stays joinable until it is joined, so a fill that ended early is not started
  // again.
  if (filler_.joinable()) return;
  filler_ = std::jthread([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      {
        MutexLock lock(kept_->mutex);
        if (kept_->made >= maxKept_) return;
        ++kept_->made;
      }
      std::unique_ptr<ChunkBuffer> buffer;
      try {
        buffer = std::make_unique<ChunkBuffer>(bufferSize_);
      } catch (const std::bad_alloc&) {
        // Not now: take() makes what it needs later, and reports it to the read that needs it.
        MutexLock lock(kept_->mutex);
        --kept_->made;
        return;
      }
      MutexLock lock(kept_->mutex);
      // Buffers returned meanwhile may have filled the list; the new one is then freed.
      if (kept_->buffers.size() < maxKept_) kept_->buffers.push_back(std::move(buffer));
    }
  });
}

std::shared_ptr<ChunkBuffer> ChunkBufferPool::take() {
  std::unique_ptr<ChunkBuffer> buffer;
  {
    MutexLock lock(kept_->mutex);
    if (!kept_->buffers.empty()) {
      buffer = std::move(kept_->buffers.back());
      kept_->buffers.pop_back();
    }
  }
  if (!buffer) {
    // A new buffer's pages are faulted in outside the lock: other takers need not wait for it.
    buffer = std::make_unique<ChunkBuffer>(bufferSize_);
    MutexLock lock(kept_->mutex);
    ++kept_->made;
  }
  buffer->setSize(0);
  const std::weak_ptr<Kept> home = kept_;
  const std::size_t maxKept = maxKept_;
  return std::shared_ptr<ChunkBuffer>(buffer.release(), [home, maxKept](ChunkBuffer* returned) {
    // Declared before the lock, so a buffer that is not kept is freed after the mutex is released.
    std::unique_ptr<ChunkBuffer> owned(returned);
    const std::shared_ptr<Kept> kept = home.lock();
    if (!kept) return;
    MutexLock lock(kept->mutex);
    if (kept->buffers.size() < maxKept) kept->buffers.push_back(std::move(owned));
  });
}

std::size_t ChunkBufferPool::keptBuffers() const {
  MutexLock lock(kept_->mutex);
  return kept_->buffers.size();
}

std::size_t ChunkBufferPool::madeBuffers() const {
  MutexLock lock(kept_->mutex);
  return kept_->made;
}

}  // namespace qm
