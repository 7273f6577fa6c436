#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Platform/Mutex.h"

namespace qm {

// Large byte buffers kept for reuse. Every chunk of the read cache and every extent of a copy is a
// multi-megabyte body; allocating each afresh makes the allocator map and unmap memory for each one,
// and the page faults and TLB shootdowns of that cost more than the network on a fast link. Buffers
// handed back are kept (up to a small bound) and handed out again for bodies of a similar size.
//
// Thread-safe. A buffer handed out belongs to the caller, who may simply drop it.
class ByteBufferPool {
 public:
  // Buffers smaller than this are not worth keeping.
  static constexpr std::size_t kMinPooledCapacity = 1024 * 1024;

  // The process-wide pool: at most 8 buffers and 48 MiB.
  static ByteBufferPool& shared();

  ByteBufferPool(std::size_t maxBuffers, std::size_t maxBytes) : maxBuffers_(maxBuffers), maxBytes_(maxBytes) {}
  ByteBufferPool(const ByteBufferPool&) = delete;
  ByteBufferPool& operator=(const ByteBufferPool&) = delete;

  // An empty buffer with room for at least `capacity` bytes: a kept one of at most twice that room
  // when there is one, else a new one.
  std::string take(std::size_t capacity) QM_EXCLUDES(mutex_);
  // Keeps the buffer's memory for a later take() when it is large and the bounds allow; else frees it.
  void give(std::string buffer) QM_EXCLUDES(mutex_);

  std::size_t keptBuffers() const QM_EXCLUDES(mutex_);

 private:
  const std::size_t maxBuffers_;
  const std::size_t maxBytes_;
  mutable Mutex mutex_;
  std::vector<std::string> kept_ QM_GUARDED_BY(mutex_);
  std::size_t keptBytes_ QM_GUARDED_BY(mutex_) = 0;
};

}  // namespace qm
