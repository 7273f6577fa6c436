#pragma once

#include <cstddef>
#include <memory>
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
// Thread-safe.
class ChunkBufferPool {
 public:
  ChunkBufferPool(std::size_t bufferSize, std::size_t maxKept);
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

  std::size_t bufferSize() const { return bufferSize_; }

  // An empty buffer of bufferSize() bytes of room.
  std::shared_ptr<ChunkBuffer> take();

  std::size_t keptBuffers() const;
  // Buffers made by this pool so far.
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
};

}  // namespace qm
