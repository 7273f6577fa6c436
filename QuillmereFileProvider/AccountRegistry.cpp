/*
 * Turns account and item identifiers into live cloud providers, and cloud items into file provider
 * items with a resolved parent. Lookups by account start from the stored account list, which is
 * reread when its file date changes, and build a provider on first use, kept until the account
 * record changes. Providers, accounts and root IDs are shared between callers under one lock.
 * Path-named services find a parent through the recorded paths, so a folder has to pass through
 * makeItem before its children can be placed.
 */
#include "QuillmereFileProvider/AccountRegistry.h"

#include <algorithm>

#include "QuillmereFileProvider/FileProviderError.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"

namespace qm {

AccountRegistry::AccountRegistry(ProviderFactory::Maker makeProvider) : makeProvider_(std::move(makeProvider)) {}

// Call with lock_ held. If the file has no modification date, the list is loaded again on every
// call.
void AccountRegistry::reloadIfNeeded() {
  // Read before the load: a write landing between the two leaves an older date here, so the next
  // call reloads instead of missing it.
  const auto current = LocalStore::modificationDate(std::string(AccountStore::fileName));
  if (loadedAt_ && current && *loadedAt_ == *current) return;
  accounts_ = AccountStore::load();
  loadedAt_ = current;
  // Keep only providers whose account record is unchanged in every field.
  for (auto it = providers_.begin(); it != providers_.end();) {
    bool unchanged = false;
    for (const auto& account : accounts_)
      unchanged = unchanged || (account.id == it->first && it->second->account() == account);
    // Erasing drops only the registry's reference; a caller still holding the shared pointer keeps
    // the old provider alive.
    it = unchanged ? std::next(it) : providers_.erase(it);
  }
}

std::vector<CloudAccount> AccountRegistry::currentAccounts() {
  MutexLock lock(lock_);
  reloadIfNeeded();
  return accounts_;
}

CloudAccount AccountRegistry::account(const Uuid& id) {
  for (const auto& a : currentAccounts())
    if (a.id == id) return a;
  throw fp::Error::fileProvider(fp::FileProviderErrorCode::noSuchItem);
}

std::shared_ptr<CloudProvider> AccountRegistry::provider(const Uuid& id) {
  const CloudAccount found = account(id);
  MutexLock lock(lock_);
  // The lock was released after account() returned, so another thread may have swapped the
  // provider; the record is compared again, and a mismatch is replaced below.
  if (const auto it = providers_.find(id); it != providers_.end() && it->second->account() == found) return it->second;
  auto tokens = TokenManager::loadTokens(id);
  if (!tokens) throw fp::Error::fileProvider(fp::FileProviderErrorCode::notAuthenticated);
  auto manager = std::make_shared<TokenManager>(id, found.provider, std::move(*tokens), true);
  auto made = makeProvider_(found, std::move(manager));
  providers_[id] = made;
  return made;
}

std::string AccountRegistry::rootParentID(const Uuid& id) {
  {
    // Scoped so that the lock is free before provider() takes it. Two threads may both miss and
    // ask; the later write stands.
    MutexLock lock(lock_);
    if (const auto it = rootParentIDs_.find(id); it != rootParentIDs_.end()) return it->second;
  }
  const std::string value = provider(id)->rootParentID();
  MutexLock lock(lock_);
  rootParentIDs_[id] = value;
  return value;
}

CloudItem AccountRegistry::parentFolder(const ItemID& id) {
  if (const auto* a = id.asAccount()) return provider(a->account)->rootFolder();
  if (const auto* i = id.asItem()) {
    const auto p = provider(i->account);
    if (ServiceDescriptor::of(p->account().provider).refetchesItemsBeforeUse) return p->fetchItem(i->remoteID);
    // A stub without a fetch: just the IDs and the folder flag are filled in, so callers can't
    // rely on its name or parents.
    return CloudItem{.accountID = i->account, .provider = p->account().provider, .remoteID = i->remoteID,
                     .isFolder = true};
  }
  throw refusalError("Items can't be added here. Open one of your account folders first.");
}

std::optional<fp::ItemIdentifier> AccountRegistry::parentIdentifier(const CloudItem& c) {
  const Uuid& a = c.accountID;
  if (ServiceDescriptor::of(c.provider).parentsNamedByPath) {
    const std::string p = c.parentIDs.empty() ? std::string() : c.parentIDs.front();
    if (p.empty()) return ItemID::account(a).identifier();
    if (const auto r = paths_.lookup(a, p)) return ItemID::item(a, *r).identifier();
    // The parent's path isn't known yet, which differs from an empty path, meaning the account's
    // top folder.
    return std::nullopt;
  }
  if (c.parentIDs.empty()) return std::nullopt;
  const std::string& first = c.parentIDs.front();
  const std::string root = rootParentID(a);
  // The top folder may be named by the alias "root" or by its real ID; both must map to the
  // account, or one folder would have two identifiers.
  if (first == "root" || first == root) return ItemID::account(a).identifier();
  return ItemID::item(a, first).identifier();
}

std::optional<FileProviderItem> AccountRegistry::makeItem(const CloudItem& c,
                                                          const std::optional<fp::ItemIdentifier>& parent) {
  // Recorded before the parent is resolved, so an item that yields nullopt is still noted.
  paths_.record(c);
  if (parent) return FileProviderItem(c, *parent);
  const auto resolved = parentIdentifier(c);
  if (!resolved) return std::nullopt;
  return FileProviderItem(c, *resolved);
}

}  // namespace qm
