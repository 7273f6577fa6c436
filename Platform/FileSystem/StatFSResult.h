#pragma once

#include <cstdint>
#include <string>

namespace fsk {

// A volume's statistics.
struct StatFSResult {
  std::string fileSystemTypeName;
  std::uint64_t blockSize = 0;
  std::uint64_t ioSize = 0;
  std::uint64_t totalBlocks = 0;
  std::uint64_t availableBlocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t usedBlocks = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t totalFiles = 0;
  std::uint64_t freeFiles = 0;

  bool operator==(const StatFSResult&) const = default;
};

}  // namespace fsk
