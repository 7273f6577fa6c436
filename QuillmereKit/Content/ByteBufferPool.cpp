#include "QuillmereKit/Content/ByteBufferPool.h"

namespace qm {

ByteBufferPool& ByteBufferPool::shared() {
  static ByteBufferPool pool(8, 48 * 1024 * 1024);
  return pool;
}

std::string ByteBufferPool::take(std::size_t capacity) {
  if (capacity >= kMinPooledCapacity) {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      const std::size_t room = it->capacity();
      if (room >= capacity && room / 2 <= capacity && (best == kept_.end() || room < best->capacity())) best = it;
    }
    if (best != kept_.end()) {
      std::string buffer = std::move(*best);
      kept_.erase(best);
      keptBytes_ -= buffer.capacity();
      return buffer;
    }
  }
  std::string buffer;
  buffer.reserve(capacity);
  return buffer;
}

void ByteBufferPool::give(std::string buffer) {
  const std::size_t room = buffer.capacity();
  if (room < kMinPooledCapacity) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (kept_.size() >= maxBuffers_ || keptBytes_ + room > maxBytes_) return;
  keptBytes_ += room;
  kept_.push_back(std::move(buffer));
}

std::size_t ByteBufferPool::keptBuffers() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace qm
