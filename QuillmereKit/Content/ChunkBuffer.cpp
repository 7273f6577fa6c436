#include "QuillmereKit/Content/ChunkBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace qm {
namespace {

constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

std::size_t roundUp(std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// A mapping of `size` bytes (a multiple of the huge-page size) that starts on a huge-page boundary,
// so that every 2 MiB of it can be one huge page.
char* mapAligned(std::size_t size) {
  const std::size_t padded = size + kHugePageBytes;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = roundUp(begin, kHugePageBytes);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  const std::uintptr_t end = begin + padded;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  return reinterpret_cast<char*>(aligned);
}

// Faults every page in now. The kernel does it in one call where it can; otherwise one write per
// page does the same.
void prefault(char* data, std::size_t size) {
  if (::madvise(data, size, MADV_POPULATE_WRITE) == 0) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t at = 0; at < size; at += page) data[at] = 0;
}

}  // namespace

ChunkBuffer::ChunkBuffer(std::size_t capacity) : capacity_(capacity) {
  if (capacity < kHugePageBytes) {
    heap_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(capacity, 1));
    data_ = heap_.get();
    return;
  }
  mappingSize_ = roundUp(capacity, kHugePageBytes);
  data_ = mapAligned(mappingSize_);
  // Only advice: where the kernel keeps huge pages off, the pages are small and all still faulted
  // in here.
  ::madvise(data_, mappingSize_, MADV_HUGEPAGE);
  prefault(data_, mappingSize_);
}

ChunkBuffer::~ChunkBuffer() {
  if (mappingSize_ != 0) ::munmap(data_, mappingSize_);
}

void ChunkBuffer::setSize(std::size_t size) { size_ = std::min(size, capacity_); }

}  // namespace qm
