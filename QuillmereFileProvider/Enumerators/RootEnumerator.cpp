/*
 * Builds the account folders from the registry's current list within the call itself, with no task
 * and no paging. Without accounts the observer gets an empty batch and still a finish.
 */
#include "QuillmereFileProvider/Enumerators/RootEnumerator.h"

namespace qm {

void RootEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
  const auto accounts = registry_->currentAccounts();
  std::vector<fp::Item> items;
  for (const auto& account : accounts) items.push_back(FileProviderItem::accountFolder(account, accounts));
  observer->didEnumerateItems(std::move(items));
  observer->finishEnumeratingUpToPage(std::nullopt);
}

void RootEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
  observer->finishEnumeratingChangesUpToSyncAnchor(std::move(anchor), false);
}

void RootEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  // A constant is enough, because enumerateChanges hands back whatever anchor it receives without
  // reading it.
  completion(fp::bytesOf("root"));
}

}  // namespace qm
