/*
 * Turns one page request into one provider listing: the page bytes become a token, a task resolves
 * the account's provider and the folder, and the result goes to the observer as items followed by
 * the next page. Paths seen on the way are recorded in the registry's shared path index, which
 * later parent lookups depend on. The mutex guards only the task handle; the listing itself runs
 * without it.
 */
#include "QuillmereFileProvider/Enumerators/FolderEnumerator.h"

#include "Platform/Logger.h"
#include "Platform/TextCase.h"
#include "QuillmereFileProvider/FileProviderError.h"
#include "QuillmereKit/Model/AppGroup.h"

namespace qm {
namespace {

const Logger& logger() {
  static const Logger instance(std::string(kAppGroupIdentifierPrefix), "enumeration");
  return instance;
}

}  // namespace

std::optional<std::string> FolderEnumerator::pageToken(const fp::Page& page) {
  if (fp::isInitialPage(page)) return std::nullopt;
  // Inverse of the bytesOf call at the end of enumeratePage: a service token "abc" leaves as those
  // three bytes and comes back here as "abc".
  std::string text = fp::textOf(page);
  // Not something we handed out: start the folder again from its first page.
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

void FolderEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) {
  auto token = pageToken(page);
  // The task captures its own copies and shared pointers instead of this, so the listing never
  // touches the enumerator's members.
  auto task = runTask([registry = registry_, container = container_, token = std::move(token),
                       observer = std::move(observer)] { enumeratePage(registry, container, token, observer); });
  MutexLock lock(mutex_);
  task_ = std::move(task);
}

void FolderEnumerator::enumeratePage(const std::shared_ptr<AccountRegistry>& registry, const ItemID& container,
                                     const std::optional<std::string>& token,
                                     const std::shared_ptr<fp::EnumerationObserver>& observer) {
  // The root and other containers without an account have no remote folder to list.
  const auto account = container.accountID();
  if (!account) {
    observer->finishEnumeratingWithError(fp::Error::fileProvider(fp::FileProviderErrorCode::noSuchItem));
    return;
  }
  CloudPage page;
  try {
    const auto provider = registry->provider(*account);
    const CloudItem folder = registry->parentFolder(container);
    page = provider->list(folder, token);
  } catch (...) {
    // Provider, folder lookup and listing share one handler, so a failure ends the request before
    // any item has been delivered.
    observer->finishEnumeratingWithError(fileProviderError(std::current_exception()));
    return;
  }
  const fp::ItemIdentifier parent = container.identifier();
  std::vector<fp::Item> items;
  items.reserve(page.items.size());
  for (const auto& item : page.items) {
    // A folder listed as its own child would be its own parent.
    if (ItemID::item(item.accountID, item.remoteID).identifier() == parent) {
      logger().error("listing " + item.name + " left out the folder itself");
      continue;
    }
    registry->paths().record(item);
    items.push_back(FileProviderItem(item, parent));
  }
  // Saved once per page rather than per item; the index skips the write when nothing in it
  // changed.
  registry->paths().save();
  observer->didEnumerateItems(std::move(items));
  if (page.nextPageToken) observer->finishEnumeratingUpToPage(fp::bytesOf(*page.nextPageToken));
  else observer->finishEnumeratingUpToPage(std::nullopt);
}

void FolderEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
  observer->finishEnumeratingChangesUpToSyncAnchor(std::move(anchor), false);
}

void FolderEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  completion(fp::bytesOf("folder"));
}

void FolderEnumerator::invalidate() {
  MutexLock lock(mutex_);
  // The handle is not valid until a first listing has been stored.
  if (task_.valid()) task_.cancel();
}

}  // namespace qm
