#pragma once

#include <cstdint>

namespace qm {

// What a service offers beyond the common operations. An option set over a 64-bit raw value.
struct ProviderCapabilities {
  std::int64_t rawValue = 0;

  static constexpr std::int64_t copyFiles = 1;
  static constexpr std::int64_t copyFolders = 2;
  static constexpr std::int64_t nativeStar = 4;
  static constexpr std::int64_t recentFiles = 8;
  static constexpr std::int64_t contentHashes = 16;

  constexpr bool contains(std::int64_t members) const { return (rawValue & members) == members; }
  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr ProviderCapabilities operator|(ProviderCapabilities o) const { return {rawValue | o.rawValue}; }
  constexpr ProviderCapabilities operator&(ProviderCapabilities o) const { return {rawValue & o.rawValue}; }
  constexpr ProviderCapabilities subtracting(ProviderCapabilities o) const { return {rawValue & ~o.rawValue}; }
  constexpr bool operator==(const ProviderCapabilities&) const = default;
};

}  // namespace qm
