#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Json.h"

namespace qm {

// An account's storage use in bytes; `total` is absent when the service reports no limit.
struct StorageQuota {
  std::int64_t used = 0;
  std::optional<std::int64_t> total;

  // total - used, or 0 when that is not positive. Saturates rather than overflowing.
  std::optional<std::int64_t> available() const;
  // used / total capped at 1.0; absent without a positive total.
  std::optional<double> fractionUsed() const;

  bool operator==(const StorageQuota&) const = default;
};

template <>
struct JsonCoder<StorageQuota> {
  static StorageQuota decode(const JsonReader& r);
  static Json encode(const StorageQuota& v, DateCoding dates);
};

}  // namespace qm
