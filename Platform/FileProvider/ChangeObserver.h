#pragma once

#include <vector>

#include "Platform/FileProvider/Bytes.h"
#include "Platform/FileProvider/Error.h"
#include "Platform/FileProvider/Item.h"

namespace qm::fp {

// Receives the changes since a sync anchor. Reports take effect as they arrive, also when the
// enumeration later finishes with an error; exactly one of the two finish calls ends it.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(std::vector<Item> items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

}  // namespace qm::fp
