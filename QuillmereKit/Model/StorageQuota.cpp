/*
 * Derives free space and the used fraction on demand from an account's two stored byte counts, and
 * maps those counts to and from JSON.
 */
#include "QuillmereKit/Model/StorageQuota.h"

#include <algorithm>
#include <limits>

namespace qm {

std::optional<std::int64_t> StorageQuota::available() const {
  if (!total) return std::nullopt;
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(*total, used, &difference)) {
    // Only a negative `used` beside a huge total overflows: the space is then effectively unlimited.
    return used < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  // Being over the limit, say 120 used of 100, gives -20 here and so 0.
  return std::max<std::int64_t>(difference, 0);
}

std::optional<double> StorageQuota::fractionUsed() const {
  // A zero total would otherwise be the divisor below.
  if (!total || *total <= 0) return std::nullopt;
  return std::min(static_cast<double>(used) / static_cast<double>(*total), 1.0);
}

StorageQuota JsonCoder<StorageQuota>::decode(const JsonReader& r) {
  // `used` must be present, while `total` may be missing.
  return StorageQuota{.used = r.required<std::int64_t>("used"), .total = r.optional<std::int64_t>("total")};
}

Json JsonCoder<StorageQuota>::encode(const StorageQuota& v, DateCoding dates) {
  return JsonWriter(dates).set("used", v.used).set("total", v.total).take();
}

}  // namespace qm
