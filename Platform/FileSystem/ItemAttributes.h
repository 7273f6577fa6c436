#pragma once

#include <cstdint>
#include <ctime>

#include "Platform/FileSystem/ItemID.h"
#include "Platform/FileSystem/ItemType.h"

namespace fsk {

// Everything the system may ask about an item. The volume fills every field.
struct ItemAttributes {
  ItemType type = ItemType::unknown;
  std::uint32_t mode = 0;  // permission bits (07777); the type bits come from `type`
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t linkCount = 0;
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t allocSize = 0;
  ItemID fileID = kInvalidItemID;
  ItemID parentID = kInvalidItemID;
  timespec modifyTime{};
  timespec changeTime{};
  timespec accessTime{};
  timespec birthTime{};
};

}  // namespace fsk
