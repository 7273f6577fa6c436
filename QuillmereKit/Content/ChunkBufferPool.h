#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/ThreadSafety.h"
#include "QuillmereKit/Content/ChunkBuffer.h"

namespace qm {

// Chunk buffers of one size, made once and reused. take() hands out a kept buffer when there is one,
// else a new one; when the last holder of a handed-out buffer lets it go, the buffer comes back here
// (empty again) while fewer than `maxKept` are kept, and is freed otherwise. Sized to the buffers that
// can be alive at once, the pool makes each buffer (and faults its pages) once for the life of the
// process. Buffers may outlive the pool: they are then freed.
//
// Making a buffer is the expensive part (its pages are faulted in: a millisecond or more each, and
// far more while other threads map memory at the same time), so an owner that will read soon can have
// the pool make all its buffers ahead, on a thread of its own, with fillInBackground().
//
// Thread-safe.
class ChunkBufferPool {
 public:
  ChunkBufferPool(std::size_t bufferSize, std::size_t maxKept);
  // Stops a fill in progress after the buffer it is making.
  ~ChunkBufferPool();
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

  std::size_t bufferSize() const { return bufferSize_; }
  std::size_t maxKept() const { return maxKept_; }

  // An empty buffer of bufferSize() bytes of room.
  std::shared_ptr<ChunkBuffer> take();

  // Starts making buffers on a thread of the pool's own until `maxKept` have been made in all; later
  // calls do nothing. take() never waits for it.
  void fillInBackground();

  std::size_t keptBuffers() const;
  // Buffers made by this pool so far (a fill counts the one it is making).
  std::size_t madeBuffers() const;

 private:
  struct Kept {
    Mutex mutex;
    std::vector<std::unique_ptr<ChunkBuffer>> buffers QM_GUARDED_BY(mutex);
    std::size_t made QM_GUARDED_BY(mutex) = 0;
  };

  const std::size_t bufferSize_;
  const std::size_t maxKept_;
  const std::shared_ptr<Kept> kept_;
  // Declared last: it stops and is joined before anything it uses goes.
  std::jthread filler_;
};

}  // namespace qm
