#pragma once

#include <cstdint>

namespace qm {

// A byte range of a file to fetch: a requested range widened to whole aligned blocks of at least a
// minimum size and clipped to the file.
struct FetchExtent {
  std::int64_t offset = 0;
  std::int64_t length = 0;

  // The extent to fetch for `length` bytes at `offset` of a file of `fileSize` bytes. An alignment
  // below 2 means 1; a length below 1 counts as 1; a negative offset counts as 0. A request at or
  // beyond the end yields the last aligned block, never an empty extent; an empty file yields (0, 0).
  static FetchExtent covering(std::int64_t offset, std::int64_t length, std::int64_t alignment,
                              std::int64_t minimum, std::int64_t fileSize);

  bool operator==(const FetchExtent&) const = default;
};

}  // namespace qm
