#pragma once

#include <cstdint>

namespace fsk {

// An item's number, unique within its volume and never reused while the volume lives.
using ItemID = std::uint64_t;

inline constexpr ItemID kInvalidItemID = 0;
// The parent id reported for the root directory (and for an item whose parent is gone).
inline constexpr ItemID kParentOfRootItemID = 1;
inline constexpr ItemID kRootDirectoryItemID = 2;

}  // namespace fsk
