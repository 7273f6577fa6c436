#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace fsk {

// Where a read puts its answer: a writable buffer of a fixed length that the read fills from its
// start, or read-only pieces of memory that the volume lends it (a cache's chunks), which the buffer
// keeps alive until it goes, so that the bytes reach the kernel without being copied here first.
//
// The buffer's own memory is made only when a read asks for it, and its bytes start out undefined:
// only the part that a read filled is ever sent, and clearing every buffer first would cost each
// read a pass over it.
class FileDataBuffer {
 public:
  explicit FileDataBuffer(std::size_t length) : length_(length) {}

  std::size_t length() const { return length_; }
  std::span<std::uint8_t> mutableBytes();
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), bytes_ ? length_ : 0}; }

  // Lends `bytes`, which `owner` keeps alive, as the next piece of the answer. A read either lends
  // or fills the buffer, never both.
  void lend(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes);

  // The first `count` bytes of the answer in order: the lent pieces when any were lent, else the
  // buffer's own bytes. Valid as long as the buffer.
  std::vector<std::span<const std::uint8_t>> pieces(std::size_t count) const;

 private:
  struct Lent {
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> bytes;
  };
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t length_;
  std::vector<Lent> lent_;
};

}  // namespace fsk
