#pragma once

#include <string>

#include "Platform/FileSystem/ItemID.h"

namespace fsk {

// Where a volume reports what the kernel may have cached and that changed behind its back: a name
// that was renamed, dropped or replaced, or content that changed remotely. The entry and content
// calls only queue the notice (a host thread of its own sends it later), so a volume may call them
// from any thread, also while holding its own locks; they never call back into the volume and never
// block. The attributes call is the exception: it returns once the kernel has the notice.
class CacheInvalidator {
 public:
  virtual ~CacheInvalidator() = default;

  // The entry `name` of directory `directoryID` no longer means what it did.
  virtual void invalidateEntry(ItemID directoryID, const std::string& name) = 0;
  // The content or attributes of `itemID` changed.
  virtual void invalidateContent(ItemID itemID) = 0;
  // The kernel must ask for the attributes of `itemID` before it next uses them; sent before this
  // returns. It waits for no request of the volume's, so a request may make it before it answers, so
  // that the kernel's next request already follows it; never with a volume lock held, since it
  // waits for the kernel.
  virtual void invalidateAttributes(ItemID itemID) = 0;
};

}  // namespace fsk
