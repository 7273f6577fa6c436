#pragma once

#include <string>

#include "Platform/FileSystem/ItemID.h"

namespace fsk {

// Where a volume reports what the kernel may have cached and that changed behind its back: a name
// that was renamed, dropped or replaced, or content that changed remotely. The calls only queue the
// notice (a host thread of its own sends it later), so a volume may call them from any thread,
// also while holding its own locks; they never call back into the volume and never block.
class CacheInvalidator {
 public:
  virtual ~CacheInvalidator() = default;

  // The entry `name` of directory `directoryID` no longer means what it did.
  virtual void invalidateEntry(ItemID directoryID, const std::string& name) = 0;
  // The content or attributes of `itemID` changed.
  virtual void invalidateContent(ItemID itemID) = 0;
};

}  // namespace fsk
