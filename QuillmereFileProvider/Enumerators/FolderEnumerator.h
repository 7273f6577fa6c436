#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/FileProvider/Enumerator.h"
#include "Platform/Mutex.h"
#include "Platform/Task.h"
#include "QuillmereFileProvider/AccountRegistry.h"
#include "QuillmereFileProvider/ItemID.h"

namespace qm {

// Lists an account's top-level folder or a remote folder, one service page per request, in a task of
// its own. Page tokens travel through the system unchanged. Reports no changes: those come through
// the working set.
class FolderEnumerator : public fp::Enumerator {
 public:
  FolderEnumerator(std::shared_ptr<AccountRegistry> registry, ItemID container)
      : registry_(std::move(registry)), container_(std::move(container)) {}

  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;
  // Cancels the listing started last; earlier ones run on.
  void invalidate() override;

  // The provider's page token a page stands for; nothing for the first page.
  static std::optional<std::string> pageToken(const fp::Page& page);

 private:
  static void enumeratePage(const std::shared_ptr<AccountRegistry>& registry, const ItemID& container,
                            const std::optional<std::string>& token,
                            const std::shared_ptr<fp::EnumerationObserver>& observer);

  const std::shared_ptr<AccountRegistry> registry_;
  const ItemID container_;
  Mutex mutex_;
  TaskHandle<void> task_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm
