#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fsk {

// A writable buffer of a fixed length that a read fills from its start.
class FileDataBuffer {
 public:
  explicit FileDataBuffer(std::size_t length) : bytes_(length) {}

  std::size_t length() const { return bytes_.size(); }
  std::span<std::uint8_t> mutableBytes() { return bytes_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace fsk
