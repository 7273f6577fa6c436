#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace fsk {

// A writable buffer of a fixed length that a read fills from its start. Its bytes start out
// undefined: only the part that a read filled is ever sent, and clearing every buffer first would
// cost each read a pass over it.
class FileDataBuffer {
 public:
  explicit FileDataBuffer(std::size_t length)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(length)), length_(length) {}

  std::size_t length() const { return length_; }
  std::span<std::uint8_t> mutableBytes() { return {bytes_.get(), length_}; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), length_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t length_;
};

}  // namespace fsk
