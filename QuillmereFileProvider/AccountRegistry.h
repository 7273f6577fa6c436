#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Date.h"
#include "Platform/FileProvider/ItemIdentifier.h"
#include "Platform/Mutex.h"
#include "QuillmereFileProvider/DropboxPathIndex.h"
#include "QuillmereFileProvider/FileProviderItem.h"
#include "QuillmereFileProvider/ItemID.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "QuillmereKit/Model/CloudProvider.h"

namespace qm {

// The front end's view of the connected accounts: the account list (read again whenever its file
// changed), one provider per account (rebuilt when the account's record changes), each account's
// remote root id, and the answers every item operation needs: which remote folder an identifier
// stands for, and which identifier names a remote item's parent. Thread-safe; no lock is held across a
// provider call.
class AccountRegistry {
 public:
  explicit AccountRegistry(ProviderFactory::Maker makeProvider = ProviderFactory::defaultMaker());

  // The account list as it stands, re-read first when its file changed.
  std::vector<CloudAccount> currentAccounts();
  // Throws noSuchItem for an account not in the list.
  CloudAccount account(const Uuid& id);
  // Throws noSuchItem for an unknown account and notAuthenticated when it has no stored tokens.
  std::shared_ptr<CloudProvider> provider(const Uuid& id);
  std::string rootParentID(const Uuid& id);
  // The folder an identifier names, for listing it or adding to it. Containers are refused.
  CloudItem parentFolder(const ItemID& id);
  // The identifier of a remote item's parent, or nothing when it cannot be named.
  std::optional<fp::ItemIdentifier> parentIdentifier(const CloudItem& item);
  // The item to hand the system: under `parent` when given, else under its resolved parent (nothing
  // when that cannot be named). Records a Dropbox item's path.
  std::optional<FileProviderItem> makeItem(const CloudItem& item, const std::optional<fp::ItemIdentifier>& parent);

  DropboxPathIndex& paths() { return paths_; }

 private:
  void reloadIfNeeded() QM_REQUIRES(lock_);

  const ProviderFactory::Maker makeProvider_;
  Mutex lock_;
  std::vector<CloudAccount> accounts_ QM_GUARDED_BY(lock_);
  std::optional<Date> loadedAt_ QM_GUARDED_BY(lock_);
  std::map<Uuid, std::shared_ptr<CloudProvider>> providers_ QM_GUARDED_BY(lock_);
  std::map<Uuid, std::string> rootParentIDs_ QM_GUARDED_BY(lock_);
  DropboxPathIndex paths_;
};

}  // namespace qm
