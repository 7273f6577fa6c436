#include "QuillmereKit/Content/FetchExtent.h"

#include <algorithm>
#include <limits>

namespace qm {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Sums that would overflow stop at the largest value; the result is clipped to the file anyway.
std::int64_t addClamped(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? kMax : std::numeric_limits<std::int64_t>::min()) : sum;
}

}  // namespace

FetchExtent FetchExtent::covering(std::int64_t offset, std::int64_t length, std::int64_t alignment,
                                  std::int64_t minimum, std::int64_t fileSize) {
  if (fileSize <= 0) return {0, 0};
  const std::int64_t a = alignment < 2 ? 1 : alignment;
  const std::int64_t lastStart = a * ((fileSize - 1) / a);
  const std::int64_t start = std::min(lastStart, a * (std::max<std::int64_t>(offset, 0) / a));
  std::int64_t end = addClamped(offset, std::max<std::int64_t>(length, 1));
  end = std::max(end, addClamped(start, std::max(minimum, a)));
  // Round up to a multiple of a; a value that cannot be rounded up without overflow is past any file.
  const std::int64_t padded = addClamped(end, a - 1);
  end = padded == kMax ? kMax : a * (padded / a);
  end = std::min(end, fileSize);
  return {start, end - start};
}

}  // namespace qm
