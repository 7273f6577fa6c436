/*
 * Holds a read's answer and hands it out as spans, cut to the bytes served.
 */
#include "Platform/FileSystem/FileDataBuffer.h"

#include <algorithm>
#include <utility>

namespace fsk {

std::span<std::uint8_t> FileDataBuffer::mutableBytes() {
  if (!bytes_) bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(length_);
  return {bytes_.get(), length_};
}

void FileDataBuffer::lend(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
  // Empty pieces are dropped, so lending nothing leaves pieces() on the buffer's own bytes.
  if (!bytes.empty()) lent_.push_back(Lent{std::move(owner), bytes});
}

std::vector<std::span<const std::uint8_t>> FileDataBuffer::pieces(std::size_t count) const {
  std::vector<std::span<const std::uint8_t>> out;
  if (lent_.empty()) {
    const std::size_t own = std::min(count, bytes().size());
    if (own > 0) out.push_back(bytes().first(own));
    return out;
  }
  for (const Lent& piece : lent_) {
    if (count == 0) break;
    // With pieces of 4 and 6 bytes and a count of 7, takes 4, then 3.
    const std::size_t take = std::min(count, piece.bytes.size());
    out.push_back(piece.bytes.first(take));
    count -= take;
  }
  return out;
}

}  // namespace fsk
