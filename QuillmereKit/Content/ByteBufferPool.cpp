#include "QuillmereKit/Content/ByteBufferPool.h"

#include <sys/mman.h>

#include <cstdint>

namespace qm {
namespace {

constexpr std::uintptr_t kHugePageBytes = 2 * 1024 * 1024;

// Asks for huge pages on the whole 2 MiB pages inside a new buffer, before any byte of it is touched:
// a 4 MiB chunk then costs a few page faults instead of a thousand, which is most of what a cold read
// of a freshly started volume pays. Only advice: where the kernel keeps huge pages off, nothing
// changes.
void adviseHugePages(const char* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePageBytes - 1);
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

ByteBufferPool& ByteBufferPool::shared() {
  static ByteBufferPool pool(8, 48 * 1024 * 1024);
  return pool;
}

std::string ByteBufferPool::take(std::size_t capacity) {
  if (capacity >= kMinPooledCapacity) {
    MutexLock lock(mutex_);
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
  if (capacity >= kHugePageBytes) adviseHugePages(buffer.data(), buffer.capacity());
  return buffer;
}

void ByteBufferPool::give(std::string buffer) {
  const std::size_t room = buffer.capacity();
  if (room < kMinPooledCapacity) return;
  buffer.clear();
  MutexLock lock(mutex_);
  if (kept_.size() >= maxBuffers_ || keptBytes_ + room > maxBytes_) return;
  keptBytes_ += room;
  kept_.push_back(std::move(buffer));
}

std::size_t ByteBufferPool::keptBuffers() const {
  MutexLock lock(mutex_);
  return kept_.size();
}

}  // namespace qm
