/*
 * Answers each request at once through the observer or completion it is given and keeps no state,
 * so invalidate has nothing to cancel.
 */
#pragma once

#include "Platform/FileProvider/Enumerator.h"

namespace qm {

// The trash: never holds anything, never changes.
class EmptyEnumerator : public fp::Enumerator {
 public:
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) override {
    observer->finishEnumeratingUpToPage(std::nullopt);
  }
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override {
    // The caller's own anchor goes back unchanged, and false says that no further changes are
    // waiting.
    observer->finishEnumeratingChangesUpToSyncAnchor(std::move(anchor), false);
  }
  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override {
    completion(fp::bytesOf("empty"));
  }
  void invalidate() override {}
};

}  // namespace qm
