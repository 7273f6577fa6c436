#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/FileSystem/FileName.h"
#include "Platform/FileSystem/Item.h"
#include "Platform/FileSystem/ItemAttributes.h"
#include "Platform/FileSystem/ItemID.h"
#include "Platform/FileSystem/ItemType.h"

namespace fsk {

// Receives a directory's entries during an enumeration. A volume may call it while holding its own
// locks, so an implementation never calls back into the volume and never blocks.
class DirectoryEntryPacker {
 public:
  virtual ~DirectoryEntryPacker() = default;

  // Packs one entry; returns false when it did not fit (the enumeration then stops). `nextCookie`
  // is the cookie that continues after this entry. `attributes` is given exactly when the
  // enumeration was asked for attributes. `item` is the entry's item when the volume has one (null
  // for ".." of the root); the host keeps it to answer later requests about the entry.
  virtual bool pack(const FileName& name, ItemType type, ItemID id, std::uint64_t nextCookie,
                    const std::optional<ItemAttributes>& attributes, const std::shared_ptr<Item>& item) = 0;
};

}  // namespace fsk
