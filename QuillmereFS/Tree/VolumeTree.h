#pragma once

// The volume's namespace in memory: one VolumeTree per volume, holding the root, one folder node per
// account and the remote items below as far as they were listed.
//
// Lock rules (the tree lock, lock(), is not re-entrant):
//   Take the lock themselves; the caller must NOT hold it:
//     children, child, prefetchSubfolders, provider, volumeTotals, adopt, move, remoteParent,
//     knownRemoteParent,
//     setCacheInvalidator, setListedHook, setClaimHook
//   Need it held; they take a `const TreeLock::Held&` proof:
//     currentChild, currentAccounts, startListingLocked, hasPendingListing, pendingListingWaiters,
//     addNewFile, remove, move (the overload with the proof), node, setNode, noteEditedHere, noteStepAtName,
//     accountNode, foldersAtPath,
//     builtProvider, forgetItem,
//     forEachItemNode, cacheInvalidator, Node::fileSize, Node::synthesizedContent, Node::cacheKey
//   No lock (values only): displayName, wholeSeconds, refreshedItem, linkFileContent
//   Every Node field but `id` is read and written only with the lock held.
//
// Errors: a POSIX error is thrown as std::system_error with std::generic_category() (ENOENT for an
// account that is gone, ENOTDIR, EPERM); providers' errors (CloudError, transport errors) pass
// through unchanged.
//
// Time: ages (listedAt, createdAt, the quota interval) are read from the injected Clock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/FileSystem/CacheInvalidator.h"
#include "Platform/Uuid.h"
#include "QuillmereFS/Tree/ChildNameIndex.h"
#include "QuillmereFS/Tree/FolderPathIndex.h"
#include "QuillmereFS/Tree/ItemKeyMap.h"
#include "QuillmereFS/Tree/ListingTask.h"
#include "QuillmereFS/Tree/NameKey.h"
#include "QuillmereFS/Tree/Node.h"
#include "QuillmereFS/Tree/TreeLock.h"
#include "QuillmereFS/Tree/VolumeExecutors.h"
#include "QuillmereKit/Auth/OAuthTokens.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "QuillmereKit/Model/CloudAccount.h"
#include "QuillmereKit/Model/CloudItem.h"
#include "QuillmereKit/Model/CloudProvider.h"
#include "QuillmereKit/Model/StorageQuota.h"

namespace qm::fs {

class VolumeTree : public std::enable_shared_from_this<VolumeTree> {
 public:
  static constexpr NodeID kRootID = 2;
  static constexpr NodeID kFirstNodeID = 1000;
  // A listed folder's cache is fresh while younger than this (strictly).
  static constexpr double kFreshSeconds = 30;
  // A node adopted, created or uploaded this recently survives listings that do not show it yet.
  static constexpr double kYoungSeconds = 60;
  static constexpr std::size_t kPrefetchLimit = 30;
  static constexpr std::size_t kPrefetchConcurrency = 4;
  static constexpr double kQuotaIntervalSeconds = 300;
  // What an account without a known limit adds to the volume's total (1 TiB).
  static constexpr std::int64_t kUnknownTotalBytes = std::int64_t{1} << 40;
  // A folder with at least this many children is searched by name through an index; a shorter list is
  // walked.
  static constexpr std::size_t kIndexedFolderSize = 64;

  using TokenLoader = std::function<std::optional<OAuthTokens>(const Uuid&)>;
  // The account list; nothing when the file is there but cannot be read.
  using AccountLoader = std::function<std::optional<std::vector<CloudAccount>>()>;

  // Every field may be left empty for its default.
  struct Options {
    std::shared_ptr<Clock> clock;         // Clock::system()
    VolumeExecutors executors;            // VolumeExecutors::standard() for each empty role
    ProviderFactory::Maker makeProvider;  // ProviderFactory::make
    TokenLoader loadTokens;               // TokenManager::loadTokens (the keychain)
    std::filesystem::path accountsFile;   // "accounts.json" in the shared data folder
    AccountLoader loadAccounts;           // AccountStore::loadIfReadable
  };

  struct Totals {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    bool operator==(const Totals&) const = default;
  };

  struct Adopted {
    NodePtr node;
    std::string name;
  };

  // A child found by name, with the name it had when it was found.
  struct NamedChild {
    NodePtr node;  // null when no child has the name
    std::string name;
  };

  struct RemoteParent {
    CloudItem folder;
    std::shared_ptr<CloudProvider> provider;
  };

  static std::shared_ptr<VolumeTree> create(Options options = {});
  ~VolumeTree();
  VolumeTree(const VolumeTree&) = delete;
  VolumeTree& operator=(const VolumeTree&) = delete;

  TreeLock& lock() const { return lock_; }
  // The root never changes; no lock needed to get it.
  const NodePtr& root() const { return root_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const VolumeExecutors& executors() const { return executors_; }
  // Ends the tree's work for good, at the volume's end: the listings under way are cancelled, whoever
  // waits for them, and so is a quota refresh; queued work is dropped and the listing and background
  // threads are joined. A listing started later fails at once.
  void shutdown();

  // --- Listing

  // The folder's children: the cached list while fresh; a stale list at once (with a listing started
  // in the background); otherwise waits for the folder's one listing. When a listing fails and the
  // folder has a child list, that list is served (logged). Never call it from a listing-executor job.
  std::vector<NodePtr> children(const NodePtr& folder);
  // The first child, in the order children() answers, whose name key is `key`, where a child named
  // `exactName` byte for byte wins over the others: the same freshness rules, listings, prefetch and
  // failure handling as children(), without copying the list.
  NamedChild child(const NodePtr& folder, const NameKey& key, std::string_view exactName = {});
  // The same choice in the folder's current list (no listing), or null.
  NodePtr currentChild(const NodePtr& folder, const NameKey& key, const TreeLock::Held&,
                       std::string_view exactName = {});
  // The folder's running listing, or a new one registered and submitted to the listing executor (also
  // when the running one was cancelled). `prefetch`: whether a successful listing prefetches the
  // folder's subfolders.
  ListingTask startListingLocked(const NodePtr& folder, bool prefetch, const TreeLock::Held&);
  // startListingLocked(), joined as a waiter: wait() for it, and a cancelled caller stops waiting
  // (cancelling the listing when nobody else waits for it).
  ListingTask joinListingLocked(const NodePtr& folder, bool prefetch, const TreeLock::Held&);
  // Called with the lock held each time a listing has set a folder's child list (not the root's), before
  // anyone sees that list; it may add children. Write-back shows there the files it still holds for the
  // folder.
  using ListedHook = std::function<void(const NodePtr& folder, const TreeLock::Held&)>;
  void setListedHook(ListedHook hook);
  // What a listing makes of an item it finds and the tree has no node for.
  struct Claimant {
    // A file the volume made here whose upload's end is unknown, which this item is: it stands for the
    // item from now on (the hook has made it so), and no second node is made.
    NodePtr node;
    // The item is a file the volume is deleting at the service: not shown.
    bool hidden = false;
  };
  // Asked with the lock held, during the merge of a listing into `folder`. Write-back answers it.
  using ClaimHook = std::function<Claimant(const CloudItem& item, const NodePtr& folder, const TreeLock::Held&)>;
  void setClaimHook(ClaimHook hook);
  // True while a listing of the folder runs that has not been cancelled.
  bool hasPendingListing(const NodePtr& folder, const TreeLock::Held&) const;
  // The callers waiting on the folder's pending listing (0 when there is none).
  int pendingListingWaiters(const NodePtr& folder, const TreeLock::Held&) const;
  // Once per folder node: lists up to 30 never-listed subfolders in the background, 4 at a time.
  void prefetchSubfolders(const NodePtr& folder, const std::vector<NodePtr>& children);

  // --- Accounts, providers and quotas

  // The account list, re-read when the accounts file changed (modification time, inode or size). A
  // file that cannot be read keeps the accounts last read (logged as an error): a damaged list must
  // not empty the volume.
  std::vector<CloudAccount> currentAccounts(const TreeLock::Held&);
  // The account's provider, built on first use from its stored tokens and kept while its record is
  // unchanged. Throws ENOENT for an unknown account and CloudError::reauthenticationRequired when no
  // tokens are stored (every time).
  std::shared_ptr<CloudProvider> provider(const Uuid& accountID);
  // The provider that provider() would return now without building one, as of the account list last
  // read: null when the account has none yet or lost it. Reads neither the accounts file nor the
  // keychain, so a read can find its provider in a section of the lock it already holds.
  std::shared_ptr<CloudProvider> builtProvider(const Uuid& accountID, const TreeLock::Held&) const;
  // The volume's total and used bytes from the accounts' last known quotas; starts a background quota
  // refresh when the last one started more than 300 s ago.
  Totals volumeTotals();

  // --- Tree edits

  // Places a remote item returned by a provider in the folder under a unique name (appended only when
  // the folder has a child list).
  Adopted adopt(const CloudItem& item, const NodePtr& folder);
  // A not yet uploaded file named exactly `name` (already checked by the caller) in the folder.
  NodePtr addNewFile(const std::string& name, const Uuid& accountID, const NodePtr& folder, const TreeLock::Held&);
  // Moves or renames `node` from the folder it is listed in (`from`) to `to`; the name is `item`'s
  // display name when given (and the node takes `item` as its kind), else the cleaned `name`; made
  // unique. Returns the final name.
  std::string move(const NodePtr& node, const NodePtr& from, const NodePtr& to, const std::string& name,
                   const std::optional<CloudItem>& item);
  std::string move(const NodePtr& node, const NodePtr& from, const NodePtr& to, const std::string& name,
                   const std::optional<CloudItem>& item, const TreeLock::Held&);
  // Takes the node out of `folder`'s child list and out of the list of the folder it is placed in (its
  // parent, when a later listing placed it there), marks it removed and forgets its item key when the
  // key still maps to this node.
  void remove(const NodePtr& node, const NodePtr& folder, const TreeLock::Held&);
  // The remote folder to create in or move into, and its account's provider. ENOTDIR for a file or new
  // file, EPERM for the root. A Dropbox folder is fetched again for its current path.
  RemoteParent remoteParent(const NodePtr& folder);
  // The same, with the folder's item as the tree knows it: no request.
  RemoteParent knownRemoteParent(const NodePtr& folder);

  // --- The kernel's caches

  // Where the tree reports names and contents the kernel may hold that changed without a request of
  // its own: a listing that renames, moves or drops a child or brings a file's new content, and
  // write-back's renames after an upload. Null: notices are dropped (the default).
  void setCacheInvalidator(std::shared_ptr<fsk::CacheInvalidator> invalidator);
  // Never null. Its calls only queue, so they are made with the tree lock held.
  fsk::CacheInvalidator& cacheInvalidator(const TreeLock::Held&) const;

  // --- Lookups (write-back and the change watcher)

  // The node registered under an item key ("UUID|remoteID"), or null.
  NodePtr node(const std::string& key, const TreeLock::Held&) const;
  // Registers `node` under an item key (write-back, after an upload returned the item).
  void setNode(const NodePtr& node, const std::string& key, const TreeLock::Held&);
  // The node's item is gone from the service while the node stays (write-back, turning it into a new
  // file at its place): the item's key no longer names it.
  void forgetItem(const NodePtr& node, const TreeLock::Held&);
  // Counts a change made here to `node` (write-back, when an upload gave it a new item): a listing
  // that began before keeps the node as it is.
  void noteEditedHere(Node& node, const TreeLock::Held&);
  // A step of this volume at `name` in `folder` (a delete, a rename or move from or to it, a new file,
  // or a deletion of the volume's that reached the service): a listing that began before it and
  // is still running does not show what it found at that name, the node the step placed there apart.
  // The tree's own edits note theirs; write-back notes its deletions as they land.
  void noteStepAtName(const Node& folder, const std::string& name, const TreeLock::Held&);
  // The account's folder node, or null when the root listing has not made it yet.
  NodePtr accountNode(const Uuid& accountID, const TreeLock::Held&) const;
  // The Dropbox folder nodes of the account whose path, lower-cased (FolderPathIndex::lowerPath), is
  // `lowerPath`: usually one, several when a folder was deleted and created again. No scan.
  std::vector<NodePtr> foldersAtPath(const Uuid& accountID, const std::string& lowerPath, const TreeLock::Held&);
  // Calls `visit` for every registered item node (in no particular order). `visit` must not edit the
  // tree's maps.
  void forEachItemNode(const TreeLock::Held&, const std::function<void(const std::string& key, const NodePtr&)>& visit) const;

 private:
  explicit VolumeTree(Options options);

  struct Named;  // a listed item with its shown name and keys
  // A folder's name index and the version of the tree it describes: the folder's list at
  // `generation`, its children's names as of `renames`. (Generations start at 1: a new entry is stale.)
  struct FolderNameIndex {
    ChildNameIndex index;
    std::uint64_t generation = 0;
    std::uint64_t renames = 0;
  };
  struct AccountsFileStamp {
    bool exists = false;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    bool operator==(const AccountsFileStamp&) const = default;
  };

  // The body of every listing task.
  std::vector<NodePtr> refreshChildren(const NodePtr& folder, bool prefetch, const ListingTask& task);
  std::vector<NodePtr> fetchChildren(const NodePtr& folder);
  std::vector<Named> listingNodes(std::vector<CloudItem> items) const;
  std::vector<NodePtr> childNodes(std::vector<Named>& named, const NodePtr& folder, std::uint64_t startSequence,
                                  std::vector<NameKey>& keys, const TreeLock::Held&);
  std::vector<NodePtr> setChildren(std::vector<NodePtr> nodes, const std::vector<NameKey>& keys, const NodePtr& folder,
                                   std::uint64_t startSequence, const TreeLock::Held&);
  void prefetchListing(const NodePtr& folder);
  // What children() and child() share: `answer(list, held)` of the folder's list while fresh; of a
  // stale list at once (with a listing started); else of the listing's answer, waited for; of the
  // folder's list when that listing fails and it has one (logged).
  template <class Answer>
  auto answerFromChildren(const NodePtr& folder, const Answer& answer);
  void prefetchSubfolders(const NodePtr& folder, const std::vector<NodePtr>& children, const TreeLock::Held&);
  // Every change of a child list or of a node's name goes through these, so that name indexes stay
  // in step.
  void appendChild(const NodePtr& folder, const NodePtr& node, const TreeLock::Held&);
  bool eraseChild(const NodePtr& folder, const NodePtr& node, const TreeLock::Held&);
  void rename(Node& node, const std::string& name, const TreeLock::Held&);
  // The folder's name index when it describes the folder's current list, else null.
  FolderNameIndex* currentNameIndex(const Node& folder, const TreeLock::Held&);
  std::vector<NodePtr> accountFolderNodes();
  std::vector<NodePtr> accountNodes(const std::vector<CloudAccount>& accounts, const TreeLock::Held&);
  NodePtr makeAccountNode(const Uuid& accountID, const std::string& name, const TreeLock::Held&);
  NodePtr makeNode(Node::Kind kind, std::string name, const NodePtr& parent, const TreeLock::Held&);
  std::shared_ptr<CloudProvider> cachedProvider(const Uuid& accountID, const CloudAccount& account,
                                                const TreeLock::Held&) const;
  void refreshQuotas(const std::vector<CloudAccount>& accounts);
  std::uint64_t noteLocalEdit(const TreeLock::Held&);
  // The key of a name in a folder in steppedNames_.
  static std::string stepKey(NodeID folder, const NameKey& name);
  // Whether a step at the name came after the listing that began at `startSequence`.
  bool steppedSince(NodeID folder, const NameKey& name, std::uint64_t startSequence, const TreeLock::Held&) const;
  void finishListing(std::uint64_t startSequence, const TreeLock::Held&);
  // Tells the kernel that the name under which it may hold `node` (its current name and folder) goes
  // when a listing gives it `name` in `folder`; true when it did.
  bool noteListedPlace(const Node& node, const std::string& name, const NodePtr& folder, const TreeLock::Held&);

  mutable TreeLock lock_;
  const std::shared_ptr<Clock> clock_;
  VolumeExecutors executors_;
  // Requested by shutdown(); the work in flight stops on it.
  std::stop_source stop_;
  const ProviderFactory::Maker makeProvider_;
  const TokenLoader loadTokens_;
  const std::filesystem::path accountsFile_;
  const AccountLoader loadAccounts_;

  // Guarded by lock_.
  const NodePtr root_;
  NodeID nextID_ = kFirstNodeID;
  ItemKeyMap nodesByKey_;
  std::unordered_map<Uuid, NodePtr> accountNodes_;
  std::unordered_map<NodeID, ListingTask> pendingListings_;
  FolderPathIndex folderPaths_;  // Dropbox folder nodes by path, for the change watcher
  std::vector<CloudAccount> accounts_;
  bool accountsLoaded_ = false;
  AccountsFileStamp accountsModified_;
  std::unordered_map<Uuid, std::shared_ptr<CloudProvider>> providers_;
  std::unordered_map<Uuid, StorageQuota> quotas_;
  std::optional<Date> quotasRequestedAt_;
  // Local edits: a counter, the start counts of running listings, the item keys removed locally and
  // the names in folders that local steps vacated or took (each with the count at the step), which a
  // running listing may still undo. Kept only while a listing runs.
  std::uint64_t editSequence_ = 0;
  std::multiset<std::uint64_t> runningListingStarts_;
  std::unordered_map<std::string, std::uint64_t> removedKeys_;
  std::unordered_map<std::string, std::uint64_t> steppedNames_;  // by stepKey()
  std::shared_ptr<fsk::CacheInvalidator> invalidator_;
  ListedHook listed_;
  ClaimHook claims_;
  // Name indexes of the large folders looked up in, by folder id; and a count of renames of nodes,
  // which makes every index built before a rename stale (a node may be in more than one list).
  std::unordered_map<NodeID, FolderNameIndex> nameIndexes_;
  std::uint64_t renames_ = 0;
};

// The name an item is shown under: FileNaming::sanitize of its name, plus ".webloc" for a Google
// Workspace document (not a folder).
std::string displayName(const CloudItem& item);

// An item's modification date in whole seconds, as the kernel is shown it; none without an item or a
// date.
std::optional<std::int64_t> wholeSeconds(const CloudItem* item);

// The item fetched again for its current path when its service wants that before use
// (ServiceDescriptor::refetchesItemsBeforeUse); otherwise unchanged, with no request.
CloudItem refreshedItem(const CloudItem& item, CloudProvider& provider);

}  // namespace qm::fs
