#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qm::fs {

// The form under which the volume compares names: full default lower-casing (root locale) and NFC
// through ICU, held as UTF-8. Two names are the same name in a folder when their keys are equal, and
// listing order compares keys byte by byte (UTF-8 byte order is Unicode scalar order). Compute it once
// per name and keep it; never inside a comparator.
class NameKey {
 public:
  NameKey() = default;
  explicit NameKey(std::string_view name);

  const std::string& bytes() const { return bytes_; }

  friend bool operator==(const NameKey&, const NameKey&) = default;
  friend std::strong_ordering operator<=>(const NameKey& a, const NameKey& b) { return a.bytes_.compare(b.bytes_) <=> 0; }

 private:
  std::string bytes_;
};

}  // namespace qm::fs

template <>
struct std::hash<qm::fs::NameKey> {
  std::size_t operator()(const qm::fs::NameKey& key) const noexcept { return std::hash<std::string>()(key.bytes()); }
};
