#pragma once

#include <cstdint>

namespace qm::fp {

// What the user may do with an item.
struct ItemCapabilities {
  using Bits = std::uint32_t;
  static constexpr Bits allowsReading = 1;
  static constexpr Bits allowsContentEnumerating = 1;
  static constexpr Bits allowsWriting = 2;
  static constexpr Bits allowsAddingSubItems = 2;
  static constexpr Bits allowsReparenting = 4;
  static constexpr Bits allowsRenaming = 8;
  static constexpr Bits allowsTrashing = 16;
  static constexpr Bits allowsDeleting = 32;
};

// Which fields of an item a modification changed.
struct ItemFields {
  using Bits = std::uint32_t;
  static constexpr Bits contents = 1;
  static constexpr Bits filename = 2;
  static constexpr Bits parentItemIdentifier = 4;
  static constexpr Bits lastUsedDate = 8;
  static constexpr Bits tagData = 16;
  static constexpr Bits favoriteRank = 32;
  static constexpr Bits creationDate = 64;
  static constexpr Bits contentModificationDate = 128;
};

struct CreateItemOptions {
  using Bits = std::uint32_t;
  static constexpr Bits mayAlreadyExist = 1;
};

struct DeleteItemOptions {
  using Bits = std::uint32_t;
  // The item is a folder and everything below it goes with it.
  static constexpr Bits recursive = 1;
};

struct FetchContentsOptions {
  using Bits = std::uint32_t;
  static constexpr Bits strictVersioning = 1;
};

// How the system materialises an item's contents.
struct ContentPolicy {
  static constexpr int inherited = 0;
  static constexpr int downloadLazily = 1;
};

// A byte range of a file.
struct ByteRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

}  // namespace qm::fp
