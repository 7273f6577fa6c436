#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/FileProvider/Bytes.h"
#include "Platform/FileProvider/ChangeObserver.h"
#include "Platform/FileProvider/EnumerationObserver.h"

namespace qm::fp {

// Lists one container and reports its changes. The system may call every method from any thread,
// with calls overlapping; it calls invalidate when it is done.
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
  // Called exactly once, with the anchor or nothing.
  virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
  virtual void invalidate() = 0;
};

}  // namespace qm::fp
