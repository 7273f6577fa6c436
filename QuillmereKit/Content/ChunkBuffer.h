#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace qm {

// The memory of one chunk of the read cache: a fixed room of bytes, filled from its start by a fetch,
// of which the first size() bytes are the chunk.
//
// A room of 2 MiB or more is a mapping of its own, aligned to 2 MiB and advised to use huge pages,
// whose pages are all faulted in when it is made: a 4 MiB chunk then costs two page faults instead
// of a thousand, paid once for as long as the buffer is reused, and never inside the transfer that
// fills it. A smaller room is plain heap memory.
class ChunkBuffer {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  explicit ChunkBuffer(std::size_t capacity);
  ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  // At most capacity(); larger values are cut to it.
  void setSize(std::size_t size);

  // The whole room, for a fetch to write into.
  std::span<char> room() { return {data_, capacity_}; }
  // The chunk's bytes.
  std::string_view bytes() const { return {data_, size_}; }

  // Whether the room is a mapping of its own (else heap memory).
  bool isMapped() const { return mappingSize_ != 0; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t mappingSize_ = 0;  // 0: data_ is heap memory from heap_
  std::unique_ptr<char[]> heap_;
};

}  // namespace qm
