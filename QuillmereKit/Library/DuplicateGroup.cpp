/*
 * Works out what deleting the spare copies frees: three files of 10 bytes give 20.
 */
#include "QuillmereKit/Library/DuplicateGroup.h"

#include <limits>

namespace qm {

std::int64_t DuplicateGroup::recoverableBytes() const {
  // Without this, size() - 1 would wrap around to a huge number.
  if (items.empty()) return 0;
  std::int64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(items.size() - 1), fileSize, &product)) {
    return fileSize < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return product;
}

}  // namespace qm
