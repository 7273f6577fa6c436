#include "QuillmereFS/Tree/VolumeTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "Platform/ErrorText.h"
#include "Platform/Task.h"
#include "QuillmereFS/Tree/UniqueNamer.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/FileNaming.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"

namespace qm::fs {
namespace {

[[noreturn]] void throwPosix(int code, const char* what) { throw std::system_error(code, std::generic_category(), what); }


std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool contains(const std::vector<NodePtr>& list, const NodePtr& node) {
  return std::find(list.begin(), list.end(), node) != list.end();
}

// What the kernel may have cached of a file's content is stale when any of these differ.
bool sameContent(const CloudItem& a, const CloudItem& b) {
  return a.remoteID == b.remoteID && a.size == b.size && a.modifiedAt == b.modifiedAt && a.hashes == b.hashes &&
         a.webURL == b.webURL && a.mimeType == b.mimeType;
}

class DroppingInvalidator final : public fsk::CacheInvalidator {
 public:
  void invalidateEntry(fsk::ItemID, const std::string&) override {}
  void invalidateContent(fsk::ItemID) override {}
  void invalidateAttributes(fsk::ItemID) override {}
};

}  // namespace

// One listed item on its way to a node: its item key, its shown name and that name's key.
struct VolumeTree::Named {
  CloudItem item;
  std::string key;
  std::string name;
  NameKey nameKey;
};

std::string displayName(const CloudItem& item) {
  std::string name = FileNaming::sanitize(item.name);
  if (item.isGoogleWorkspaceDocument()) name = FileNaming::fitToNameMax(name + ".webloc");
  return name;
}

std::optional<std::int64_t> wholeSeconds(const CloudItem* item) {
  if (!item || !item->modifiedAt) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(item->modifiedAt->unixSeconds()));
}

CloudItem refreshedItem(const CloudItem& item, CloudProvider& provider) {
  if (ServiceDescriptor::of(item.provider).refetchesItemsBeforeUse && !item.remoteID.empty()) {
    return provider.fetchItem(item.remoteID);
  }
  return item;
}

// --- Construction

std::shared_ptr<VolumeTree> VolumeTree::create(Options options) {
  return std::shared_ptr<VolumeTree>(new VolumeTree(std::move(options)));
}

VolumeTree::VolumeTree(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock::system()),
      executors_(std::move(options.executors)),
      makeProvider_(options.makeProvider ? std::move(options.makeProvider) : ProviderFactory::defaultMaker()),
      loadTokens_(options.loadTokens ? std::move(options.loadTokens) : TokenLoader(&TokenManager::loadTokens)),
      accountsFile_(options.accountsFile.empty() ? LocalStore::url(std::string(AccountStore::fileName))
                                                 : std::move(options.accountsFile)),
      loadAccounts_(options.loadAccounts ? std::move(options.loadAccounts) : AccountLoader(&AccountStore::loadIfReadable)),
      root_(std::make_shared<Node>(Node::Key(), kRootID, Node::Kind::root(), "", std::weak_ptr<Node>())),
      invalidator_(std::make_shared<DroppingInvalidator>()) {
  if (!executors_.listing || !executors_.background || !executors_.requests) {
    const VolumeExecutors standard = VolumeExecutors::standard();
    if (!executors_.listing) executors_.listing = standard.listing;
    if (!executors_.background) executors_.background = standard.background;
    if (!executors_.requests) executors_.requests = standard.requests;
  }
}

VolumeTree::~VolumeTree() = default;

void VolumeTree::shutdown() {
  stop_.request_stop();
  executors_.shutdown();
}

NodePtr VolumeTree::makeNode(Node::Kind kind, std::string name, const NodePtr& parent, const TreeLock::Held&) {
  return std::make_shared<Node>(Node::Key(), nextID_++, std::move(kind), std::move(name), parent);
}

std::uint64_t VolumeTree::noteLocalEdit(const TreeLock::Held&) { return ++editSequence_; }

std::string VolumeTree::stepKey(NodeID folder, const NameKey& name) {
  return std::to_string(folder) + "/" + name.bytes();
}

void VolumeTree::noteStepAtName(const Node& folder, const std::string& name, const TreeLock::Held& held) {
  held.lock().assertHeld();
  // Nothing to keep while no listing runs: one that begins later sees the step's outcome.
  if (runningListingStarts_.empty()) return;
  steppedNames_[stepKey(folder.id, NameKey(name))] = noteLocalEdit(held);
}

bool VolumeTree::steppedSince(NodeID folder, const NameKey& name, std::uint64_t startSequence,
                              const TreeLock::Held&) const {
  if (steppedNames_.empty()) return false;
  const auto it = steppedNames_.find(stepKey(folder, name));
  return it != steppedNames_.end() && it->second > startSequence;
}

// --- Listing

template <class Answer>
auto VolumeTree::answerFromChildren(const NodePtr& folder, const Answer& answer) {
  ListingTask task;
  {
    TreeLock::Guard guard(lock_);
    if (folder->listedAt && folder->children) {
      if (clock_->now().secondsSince(*folder->listedAt) >= kFreshSeconds) startListingLocked(folder, true, guard);
      prefetchSubfolders(folder, *folder->children, guard);
      return answer(*folder->children, guard);
    }
    task = joinListingLocked(folder, true, guard);
  }
  try {
    const std::vector<NodePtr>& result = task.wait();
    TreeLock::Guard guard(lock_);
    prefetchSubfolders(folder, result, guard);
    return answer(result, guard);
  } catch (const CancellationError&) {
    throw;  // the caller went away: nobody to serve
  } catch (...) {
    const auto error = std::current_exception();
    TreeLock::Guard guard(lock_);
    if (!folder->children) throw;
    logger().error("listing " + folder->name + " failed, serving cached: " + errorText(error));
    return answer(*folder->children, guard);
  }
}

std::vector<NodePtr> VolumeTree::children(const NodePtr& folder) {
  return answerFromChildren(folder, [](const std::vector<NodePtr>& list, const TreeLock::Held&) { return list; });
}

VolumeTree::NamedChild VolumeTree::child(const NodePtr& folder, const NameKey& key, std::string_view exactName) {
  return answerFromChildren(folder, [&](const std::vector<NodePtr>& list, const TreeLock::Held& held) {
    // The folder's own list goes through its index; a listing's answer is walked once, since an index
    // would cost as much to build.
    const bool current = folder->children && &list == &*folder->children;
    NamedChild found;
    found.node = current ? currentChild(folder, key, held, exactName)
                         : ChildNameIndex::firstMatch(list, key, held, exactName);
    if (found.node) found.name = found.node->name;
    return found;
  });
}

NodePtr VolumeTree::currentChild(const NodePtr& folder, const NameKey& key, const TreeLock::Held& held,
                                 std::string_view exactName) {
  held.lock().assertHeld();
  if (!folder->children) return nullptr;
  const std::vector<NodePtr>& list = *folder->children;
  if (list.size() < kIndexedFolderSize) return ChildNameIndex::firstMatch(list, key, held, exactName);
  FolderNameIndex& entry = nameIndexes_[folder->id];
  if (entry.generation != folder->generation || entry.renames != renames_) {
    entry.index.build(list, held);
    entry.generation = folder->generation;
    entry.renames = renames_;
  }
  return entry.index.find(list, key, held, exactName);
}

VolumeTree::FolderNameIndex* VolumeTree::currentNameIndex(const Node& folder, const TreeLock::Held&) {
  const auto it = nameIndexes_.find(folder.id);
  if (it == nameIndexes_.end() || it->second.generation != folder.generation || it->second.renames != renames_) {
    return nullptr;
  }
  return &it->second;
}

void VolumeTree::appendChild(const NodePtr& folder, const NodePtr& node, const TreeLock::Held& held) {
  FolderNameIndex* const index = currentNameIndex(*folder, held);
  folder->children->push_back(node);
  ++folder->generation;
  if (index) {
    index->index.appended(*folder->children, held);
    index->generation = folder->generation;
  }
}

bool VolumeTree::eraseChild(const NodePtr& folder, const NodePtr& node, const TreeLock::Held& held) {
  if (!folder->children) return false;
  std::vector<NodePtr>& list = *folder->children;
  const auto it = std::find(list.begin(), list.end(), node);
  if (it == list.end()) return false;
  FolderNameIndex* const index = currentNameIndex(*folder, held);
  const auto position = static_cast<std::size_t>(it - list.begin());
  list.erase(it);
  ++folder->generation;
  if (index) {
    index->index.erased(position);
    index->generation = folder->generation;
  }
  return true;
}

void VolumeTree::rename(Node& node, const std::string& name, const TreeLock::Held&) {
  if (node.name == name) return;
  node.name = name;
  ++renames_;
}

ListingTask VolumeTree::startListingLocked(const NodePtr& folder, bool prefetch, const TreeLock::Held& held) {
  held.lock().assertHeld();
  if (const auto it = pendingListings_.find(folder->id); it != pendingListings_.end() && !it->second.isCancelled()) {
    return it->second;
  }
  const ListingTask task = ListingTask::started();
  pendingListings_.insert_or_assign(folder->id, task);
  // A job dropped unrun at shutdown fails the listing, so that no waiter waits for it for ever.
  struct Settles {
    explicit Settles(ListingTask listing) : task(std::move(listing)) {}
    Settles(const Settles&) = delete;
    Settles& operator=(const Settles&) = delete;
    ListingTask task;
    ~Settles() { task.fail(std::make_exception_ptr(std::runtime_error("the volume is shutting down"))); }
  };
  executors_.listing->submit([weak = weak_from_this(), folder, prefetch, settles = std::make_shared<Settles>(task)] {
    const ListingTask& task = settles->task;
    const TaskScope scope(task.stopToken());
    try {
      auto self = weak.lock();
      if (!self) throw std::runtime_error("the volume is gone");
      // The volume's end must not wait for a listing nobody needs any more.
      const std::stop_callback ended(self->stop_.get_token(), [&task] { task.cancel(); });
      task.succeed(self->refreshChildren(folder, prefetch, task));
    } catch (...) {
      task.fail(std::current_exception());
    }
  });
  return task;
}

ListingTask VolumeTree::joinListingLocked(const NodePtr& folder, bool prefetch, const TreeLock::Held& held) {
  // A listing found cancelled between the two steps is replaced by the next start; a new one has no
  // waiter that could cancel it.
  for (;;) {
    ListingTask task = startListingLocked(folder, prefetch, held);
    if (task.join()) return task;
  }
}

void VolumeTree::setListedHook(ListedHook hook) {
  TreeLock::Guard guard(lock_);
  listed_ = std::move(hook);
}

void VolumeTree::setClaimHook(ClaimHook hook) {
  TreeLock::Guard guard(lock_);
  claims_ = std::move(hook);
}

bool VolumeTree::hasPendingListing(const NodePtr& folder, const TreeLock::Held& held) const {
  held.lock().assertHeld();
  const auto it = pendingListings_.find(folder->id);
  return it != pendingListings_.end() && !it->second.isCancelled();
}

int VolumeTree::pendingListingWaiters(const NodePtr& folder, const TreeLock::Held& held) const {
  held.lock().assertHeld();
  const auto it = pendingListings_.find(folder->id);
  return it == pendingListings_.end() ? 0 : it->second.waiters();
}

std::vector<NodePtr> VolumeTree::refreshChildren(const NodePtr& folder, bool prefetch, const ListingTask& task) {
  // The entry goes on every way out, so a failure never leaves the folder unlistable; a cancelled
  // listing may have been replaced by a newer one meanwhile, whose entry stays.
  struct EraseEntry {
    VolumeTree& tree;
    NodeID id;
    const ListingTask& task;
    ~EraseEntry() {
      TreeLock::Guard guard(tree.lock_);
      if (const auto it = tree.pendingListings_.find(id); it != tree.pendingListings_.end() && it->second == task) {
        tree.pendingListings_.erase(it);
      }
    }
  } eraseEntry{*this, folder->id, task};
  try {
    std::vector<NodePtr> result = fetchChildren(folder);
    if (prefetch) prefetchSubfolders(folder, result);
    return result;
  } catch (const CancellationError&) {
    throw;  // nobody needs it any more (its waiters left, or the volume ends): nothing failed
  } catch (...) {
    const auto error = std::current_exception();
    std::string name;
    {
      TreeLock::Guard guard(lock_);
      name = folder->name;
    }
    logger().error("listing " + name + " failed: " + errorText(error));
    throw;
  }
}

std::vector<NodePtr> VolumeTree::fetchChildren(const NodePtr& folder) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<Node::Kind> kind;
  std::uint64_t startSequence = 0;
  {
    TreeLock::Guard guard(lock_);
    kind = folder->kind;
    startSequence = editSequence_;
    runningListingStarts_.insert(startSequence);
  }
  struct FinishListing {
    VolumeTree& tree;
    std::uint64_t start;
    ~FinishListing() {
      TreeLock::Guard guard(tree.lock_);
      tree.finishListing(start, guard);
    }
  } finish{*this, startSequence};

  std::vector<NodePtr> merged;
  std::string name;
  if (kind->isRoot()) {
    std::vector<NodePtr> nodes = accountFolderNodes();
    TreeLock::Guard guard(lock_);
    std::vector<NameKey> keys;
    keys.reserve(nodes.size());
    for (const auto& node : nodes) keys.emplace_back(node->name);
    merged = setChildren(std::move(nodes), keys, folder, startSequence, guard);
    name = folder->name;
  } else {
    if (!kind->isFolder()) throwPosix(ENOTDIR, "not a folder");
    const Uuid accountID = *kind->accountID();
    const auto provider = this->provider(accountID);
    const CloudItem listed = kind->isItem() ? *kind->item() : provider->rootFolder();
    std::vector<Named> named = listingNodes(provider->listAll(listed));
    TreeLock::Guard guard(lock_);
    std::vector<NameKey> keys;
    std::vector<NodePtr> nodes = childNodes(named, folder, startSequence, keys, guard);
    merged = setChildren(std::move(nodes), keys, folder, startSequence, guard);
    if (listed_) {
      listed_(folder, guard);
      merged = *folder->children;
    }
    name = folder->name;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger().info("listed " + name + ": " + std::to_string(merged.size()) + " items in " + std::to_string(elapsed) +
                " ms");
  return merged;
}

void VolumeTree::finishListing(std::uint64_t startSequence, const TreeLock::Held&) {
  if (const auto it = runningListingStarts_.find(startSequence); it != runningListingStarts_.end()) {
    runningListingStarts_.erase(it);
  }
  // A removal matters only to listings that started before it.
  if (runningListingStarts_.empty()) {
    removedKeys_.clear();
    steppedNames_.clear();
  } else {
    const std::uint64_t oldest = *runningListingStarts_.begin();
    std::erase_if(removedKeys_, [oldest](const auto& entry) { return entry.second <= oldest; });
    std::erase_if(steppedNames_, [oldest](const auto& entry) { return entry.second <= oldest; });
  }
}

std::vector<VolumeTree::Named> VolumeTree::listingNodes(std::vector<CloudItem> items) const {
  std::erase_if(items, [](const CloudItem& item) { return item.isGoogleWorkspaceDocument() && !item.webURL; });
  // A service that repeats an item across pages shows it once.
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(items.size());
    std::vector<CloudItem> unique;
    bool repeated = false;
    for (const CloudItem& item : items) repeated |= !seen.insert(item.remoteID).second;
    if (repeated) {
      std::unordered_set<std::string> kept;
      for (CloudItem& item : items) {
        if (kept.insert(item.remoteID).second) unique.push_back(std::move(item));
      }
      items = std::move(unique);
    }
  }

  // Folders first, then by name key, then by remote id key; each key computed once.
  struct Sortable {
    std::size_t index;
    NameKey key;
  };
  std::vector<Sortable> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.push_back({i, NameKey(items[i].name)});
  std::sort(order.begin(), order.end(), [&](const Sortable& a, const Sortable& b) {
    const bool aFolder = items[a.index].isFolder;
    const bool bFolder = items[b.index].isFolder;
    if (aFolder != bFolder) return aFolder;
    return a.key < b.key;
  });
  // Runs of equal names are ordered by remote id; their keys are computed only for those runs.
  for (std::size_t begin = 0; begin < order.size();) {
    std::size_t end = begin + 1;
    while (end < order.size() && order[end].key == order[begin].key &&
           items[order[end].index].isFolder == items[order[begin].index].isFolder) {
      ++end;
    }
    if (end - begin > 1) {
      std::vector<std::pair<NameKey, Sortable>> run;
      run.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) run.emplace_back(NameKey(items[order[i].index].remoteID), order[i]);
      std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = begin; i < end; ++i) order[i] = std::move(run[i - begin].second);
    }
    begin = end;
  }

  UniqueNamer namer;
  std::vector<Named> named;
  named.reserve(order.size());
  std::optional<Uuid> account;
  std::string accountText;
  for (const Sortable& entry : order) {
    CloudItem& item = items[entry.index];
    if (account != item.accountID) {
      account = item.accountID;
      accountText = item.accountID.uuidString() + "|";
    }
    Named n;
    n.key = accountText + item.remoteID;  // the item key, as CloudItem::id() makes it
    const std::string shown = displayName(item);
    // The shown name's key equals the raw name's key whenever cleaning changed nothing.
    const NameKey shownKey = shown == item.name ? entry.key : NameKey(shown);
    n.name = namer.uniqueName(shown, shownKey, &n.nameKey);
    n.item = std::move(item);
    named.push_back(std::move(n));
  }
  return named;
}

std::vector<NodePtr> VolumeTree::childNodes(std::vector<Named>& named, const NodePtr& folder,
                                            std::uint64_t startSequence, std::vector<NameKey>& keys,
                                            const TreeLock::Held& held) {
  held.lock().assertHeld();
  std::vector<NodePtr> nodes;
  nodes.reserve(named.size());
  keys.clear();
  keys.reserve(named.size());
  // Nodes renamed, moved or adopted locally after the listing began keep what the edit gave them.
  std::vector<std::size_t> kept;
  // Listed nodes whose earlier name the kernel was told to forget (ascending).
  std::vector<std::size_t> renamed;
  // A service that lists the folder, or one that holds it, among its children would make the tree a
  // loop (and its nodes own one another for ever).
  std::vector<const Node*> holders;
  for (NodePtr up = folder; up; up = up->parent.lock()) holders.push_back(up.get());
  for (Named& entry : named) {
    if (!removedKeys_.empty()) {
      const auto removed = removedKeys_.find(entry.key);
      if (removed != removedKeys_.end() && removed->second > startSequence) continue;
    }
    NodePtr node = nodesByKey_.find(entry.item, held);
    // A step of this volume at the name after the listing began wins over what the listing found there
    // (a file deleted, moved away or made here meanwhile), whatever node the item has or lacks; the
    // node the step placed there is kept below.
    if (!(node && node->localEditSequence > startSequence) &&
        steppedSince(folder->id, entry.nameKey, startSequence, held)) {
      continue;
    }
    if (!node && claims_) {
      const Claimant claimant = claims_(entry.item, folder, held);
      if (claimant.hidden) continue;
      node = claimant.node;
    }
    if (node && std::find(holders.begin(), holders.end(), node.get()) != holders.end()) {
      logger().error("listing " + folder->name + " left out " + entry.name +
                     ": it is this folder or one that holds it");
      continue;
    }
    const bool created = !node;
    if (created) {
      node = makeNode(Node::Kind::item(std::move(entry.item)), entry.name, folder, held);
      nodesByKey_.set(node, held);
    }
    if (node->localEditSequence > startSequence) {
      if (node->removed || node->parent.lock() != folder) continue;  // moved elsewhere meanwhile
      kept.push_back(nodes.size());
      nodes.push_back(node);
      keys.emplace_back(node->name);
      continue;
    }
    // A file being written keeps the metadata it had when writing began (or stays a new file).
    if (!created && !node->stagedSize) {
      const CloudItem* current = node->kind.item();
      if (!current || !(*current == entry.item)) {
        const bool contentChanged = current && !current->isFolder && !sameContent(*current, entry.item);
        node->kind = Node::Kind::item(std::move(entry.item));
        if (contentChanged) invalidator_->invalidateContent(node->id);
      }
    }
    if (!created && noteListedPlace(*node, entry.name, folder, held)) renamed.push_back(nodes.size());
    rename(*node, entry.name, held);
    node->parent = folder;
    folderPaths_.note(node, held);
    nodes.push_back(node);
    keys.push_back(entry.nameKey);
  }
  // Files made here and not uploaded yet keep their names as well: a listed file of the same name is
  // another one (the file their upload made is matched above, by the claim hook), and the user's file
  // must not disappear from the folder while it waits for its upload.
  std::vector<NameKey> madeHere;
  if (folder->children) {
    for (const NodePtr& old : *folder->children) {
      if (old->kind.isNewFile() && !old->removed && old->parent.lock() == folder) madeHere.emplace_back(old->name);
    }
  }
  if (!kept.empty() || !madeHere.empty()) {
    // A listed name that equals a kept name gives way.
    UniqueNamer namer;
    std::unordered_set<NameKey> keptKeys(madeHere.begin(), madeHere.end());
    for (const std::size_t i : kept) keptKeys.insert(keys[i]);
    for (const auto& key : madeHere) namer.reserve(key);
    for (const auto& key : keys) namer.reserve(key);
    std::unordered_set<std::size_t> keptSet(kept.begin(), kept.end());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (keptSet.contains(i) || !keptKeys.contains(keys[i])) continue;
      // The kernel may still know this node by the name it now gives up.
      if (!std::binary_search(renamed.begin(), renamed.end(), i)) {
        invalidator_->invalidateEntry(folder->id, nodes[i]->name);
      }
      rename(*nodes[i], namer.uniqueName(nodes[i]->name, keys[i], &keys[i]), held);
    }
  }
  return nodes;
}

std::vector<NodePtr> VolumeTree::setChildren(std::vector<NodePtr> nodes, const std::vector<NameKey>& keys,
                                             const NodePtr& folder, std::uint64_t startSequence,
                                             const TreeLock::Held& held) {
  held.lock().assertHeld();
  const Date now = clock_->now();
  // A child that leaves the list while still placed here is gone from the folder: the kernel forgets
  // its name. (One placed elsewhere meanwhile was reported when it moved.)
  const auto dropped = [&](const NodePtr& old) {
    if (old->parent.lock() == folder) invalidator_->invalidateEntry(folder->id, old->name);
  };
  if (folder->children && !folder->children->empty()) {
    // Built only when there is an old list, and the name set only when a node of it is kept.
    std::unordered_set<NodeID> ids;
    ids.reserve(nodes.size());
    // (A node registered under two item keys would come twice; it is shown once.)
    std::erase_if(nodes, [&](const NodePtr& node) { return !ids.insert(node->id).second; });
    std::optional<std::unordered_set<std::string_view>> names;
    std::vector<NameKey> keptKeys;
    keptKeys.reserve(folder->children->size());
    for (const NodePtr& old : *folder->children) {
      if (ids.contains(old->id) || old->removed) continue;
      const bool young = old->createdAt && now.secondsSince(*old->createdAt) < kYoungSeconds;
      // A node moved here after the listing began is not in the service's answer yet.
      const bool movedInMeanwhile = old->localEditSequence > startSequence;
      if (!old->stagedSize && !old->kind.isNewFile() && !young && !movedInMeanwhile) {
        dropped(old);
        continue;
      }
      if (!names) {
        names.emplace();
        names->reserve(keys.size());
        for (const NameKey& key : keys) names->insert(key.bytes());
      }
      keptKeys.emplace_back(old->name);
      if (!names->insert(keptKeys.back().bytes()).second) {
        dropped(old);
        continue;
      }
      nodes.push_back(old);
    }
  }
  bool changed = !folder->children || folder->children->size() != nodes.size();
  if (!changed) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if ((*folder->children)[i]->id != nodes[i]->id) {
        changed = true;
        break;
      }
    }
  }
  folder->children = nodes;
  folder->listedAt = now;
  if (changed) ++folder->generation;
  return nodes;
}

void VolumeTree::prefetchSubfolders(const NodePtr& folder, const std::vector<NodePtr>& children) {
  TreeLock::Guard guard(lock_);
  prefetchSubfolders(folder, children, guard);
}

void VolumeTree::prefetchSubfolders(const NodePtr& folder, const std::vector<NodePtr>& children,
                                    const TreeLock::Held& held) {
  held.lock().assertHeld();
  if (folder->prefetchedSubfolders) return;
  folder->prefetchedSubfolders = true;
  auto picked = std::make_shared<std::vector<NodePtr>>();
  for (const NodePtr& child : children) {
    if (picked->size() == kPrefetchLimit) break;
    if (!(child->kind.isAccount() || child->kind.isFolderItem())) continue;
    if (child->listedAt || pendingListings_.contains(child->id)) continue;
    picked->push_back(child);
  }
  if (picked->empty()) return;
  // The group's members wait on listings, so they run on the growing request pool; the background
  // executor only starts them.
  executors_.background->submit([weak = weak_from_this(), picked] {
    auto self = weak.lock();
    if (!self) return;
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t members = std::min(kPrefetchConcurrency, picked->size());
    for (std::size_t m = 0; m < members; ++m) {
      self->executors_.requests->submit([weak, picked, next] {
        for (;;) {
          const std::size_t i = next->fetch_add(1);
          if (i >= picked->size()) return;
          auto tree = weak.lock();
          if (!tree) return;
          tree->prefetchListing((*picked)[i]);
        }
      });
    }
  });
}

void VolumeTree::prefetchListing(const NodePtr& folder) {
  ListingTask task;
  {
    TreeLock::Guard guard(lock_);
    // Picked while unlisted; a request may have listed it since, and a second listing would only
    // fetch the same again.
    if (folder->listedAt) return;
    task = joinListingLocked(folder, false, guard);
  }
  try {
    task.wait();
  } catch (...) {
    // The listing has logged its failure; one failed folder does not stop the others.
  }
}

std::vector<NodePtr> VolumeTree::accountFolderNodes() {
  std::vector<CloudAccount> accounts;
  {
    TreeLock::Guard guard(lock_);
    accounts = currentAccounts(guard);
  }
  TreeLock::Guard guard(lock_);
  return accountNodes(accounts, guard);
}

std::vector<NodePtr> VolumeTree::accountNodes(const std::vector<CloudAccount>& accounts, const TreeLock::Held& held) {
  held.lock().assertHeld();
  UniqueNamer namer;
  std::vector<NodePtr> nodes;
  nodes.reserve(accounts.size());
  for (const CloudAccount& account : accounts) {
    const std::string name = namer.uniqueName(FileNaming::sanitize(FileNaming::accountFolderName(account, accounts)));
    NodePtr node;
    if (const auto it = accountNodes_.find(account.id); it != accountNodes_.end()) {
      node = it->second;
      noteListedPlace(*node, name, root_, held);
    } else {
      node = makeAccountNode(account.id, name, held);
    }
    rename(*node, name, held);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

NodePtr VolumeTree::makeAccountNode(const Uuid& accountID, const std::string& name, const TreeLock::Held& held) {
  NodePtr node = makeNode(Node::Kind::account(accountID), name, root_, held);
  accountNodes_.emplace(accountID, node);
  return node;
}

// --- Accounts, providers and quotas

std::vector<CloudAccount> VolumeTree::currentAccounts(const TreeLock::Held& held) {
  held.lock().assertHeld();
  AccountsFileStamp stamp;
  struct stat info {};
  if (::stat(accountsFile_.c_str(), &info) == 0) {
    stamp = AccountsFileStamp{.exists = true,
                              .mtimeSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                              .mtimeNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                              .inode = static_cast<std::uint64_t>(info.st_ino),
                              .size = static_cast<std::int64_t>(info.st_size)};
  }
  if (accountsLoaded_ && stamp == accountsModified_) return accounts_;
  // Noted before reading, so a damaged file is reported once, and read again once it changes.
  accountsLoaded_ = true;
  accountsModified_ = stamp;
  auto loaded = loadAccounts_();
  if (!loaded) {
    logger().error("the account list " + accountsFile_.string() + " cannot be read; keeping the " +
                   std::to_string(accounts_.size()) + " accounts read before");
    return accounts_;
  }
  accounts_ = std::move(*loaded);
  std::erase_if(providers_, [this](const auto& entry) {
    return std::none_of(accounts_.begin(), accounts_.end(), [&](const CloudAccount& account) {
      return account.id == entry.first && entry.second->account() == account;
    });
  });
  return accounts_;
}

std::shared_ptr<CloudProvider> VolumeTree::cachedProvider(const Uuid& accountID, const CloudAccount& account,
                                                          const TreeLock::Held& held) const {
  held.lock().assertHeld();
  const auto it = providers_.find(accountID);
  if (it != providers_.end() && it->second->account() == account) return it->second;
  return nullptr;
}

std::shared_ptr<CloudProvider> VolumeTree::builtProvider(const Uuid& accountID, const TreeLock::Held& held) const {
  held.lock().assertHeld();
  const auto account = std::find_if(accounts_.begin(), accounts_.end(),
                                    [&](const CloudAccount& candidate) { return candidate.id == accountID; });
  return account == accounts_.end() ? nullptr : cachedProvider(accountID, *account, held);
}

std::shared_ptr<CloudProvider> VolumeTree::provider(const Uuid& accountID) {
  std::optional<CloudAccount> account;
  {
    TreeLock::Guard guard(lock_);
    for (const CloudAccount& candidate : currentAccounts(guard)) {
      if (candidate.id == accountID) {
        account = candidate;
        break;
      }
    }
    if (!account) throwPosix(ENOENT, "no such account");
    if (auto cached = cachedProvider(accountID, *account, guard)) return cached;
  }
  // The keychain may be slow: read it, and build the provider, without the tree lock.
  const auto tokens = loadTokens_(accountID);
  if (!tokens) {
    logger().error("no tokens for account " + accountID.uuidString());
    throw CloudError::reauthenticationRequired(account->provider);
  }
  auto manager = std::make_shared<TokenManager>(accountID, account->provider, *tokens, true);
  auto built = makeProvider_(*account, std::move(manager));
  TreeLock::Guard guard(lock_);
  // One provider per account: one installed meanwhile for the same record wins.
  if (auto cached = cachedProvider(accountID, *account, guard)) return cached;
  providers_[accountID] = built;
  return built;
}

VolumeTree::Totals VolumeTree::volumeTotals() {
  std::vector<CloudAccount> accounts;
  {
    TreeLock::Guard guard(lock_);
    accounts = currentAccounts(guard);
  }
  std::unordered_map<Uuid, StorageQuota> quotas;
  bool due = false;
  {
    TreeLock::Guard guard(lock_);
    const Date now = clock_->now();
    due = !quotasRequestedAt_ || now.secondsSince(*quotasRequestedAt_) > kQuotaIntervalSeconds;
    if (due) quotasRequestedAt_ = now;
    quotas = quotas_;
    if (due) {
      executors_.background->submit([weak = weak_from_this(), accounts] {
        auto self = weak.lock();
        if (!self) return;
        const TaskScope scope(self->stop_.get_token());
        self->refreshQuotas(accounts);
      });
    }
  }
  if (accounts.empty()) return Totals{static_cast<std::uint64_t>(kUnknownTotalBytes), 0};
  std::int64_t used = 0;
  std::int64_t total = 0;
  for (const CloudAccount& account : accounts) {
    const auto it = quotas.find(account.id);
    if (it == quotas.end()) {
      total = saturatingAdd(total, kUnknownTotalBytes);
      continue;
    }
    const StorageQuota& quota = it->second;
    used = saturatingAdd(used, quota.used);
    total = saturatingAdd(total, quota.total ? *quota.total : saturatingAdd(quota.used, kUnknownTotalBytes));
  }
  total = std::max(total, used);
  used = std::max<std::int64_t>(used, 0);
  total = std::max<std::int64_t>(total, 0);
  return Totals{static_cast<std::uint64_t>(total), static_cast<std::uint64_t>(used)};
}

void VolumeTree::refreshQuotas(const std::vector<CloudAccount>& accounts) {
  std::unordered_map<Uuid, StorageQuota> fetched;
  for (const CloudAccount& account : accounts) {
    try {
      fetched[account.id] = provider(account.id)->fetchQuota();
    } catch (...) {
      logger().error("quota for " + std::string(qm::displayName(account.provider)) +
                     " failed: " + errorText(std::current_exception()));
    }
  }
  TreeLock::Guard guard(lock_);
  for (auto& [id, quota] : fetched) quotas_[id] = quota;
}

// --- Tree edits

VolumeTree::Adopted VolumeTree::adopt(const CloudItem& item, const NodePtr& folder) {
  TreeLock::Guard guard(lock_);
  NodePtr node = nodesByKey_.find(item, guard);
  UniqueNamer namer;
  if (folder->children) {
    // The item may be listed here already (a listing got there first): its own name is no clash.
    for (const NodePtr& child : *folder->children) {
      if (child != node) namer.reserve(NameKey(child->name));
    }
  }
  const std::string name = namer.uniqueName(displayName(item));
  const std::string key = item.id();
  if (!node) {
    node = makeNode(Node::Kind::item(item), name, folder, guard);
    nodesByKey_.set(node, guard);
  }
  node->kind = Node::Kind::item(item);
  rename(*node, name, guard);
  node->parent = folder;
  folderPaths_.note(node, guard);
  node->createdAt = clock_->now();
  noteStepAtName(*folder, name, guard);
  node->localEditSequence = noteLocalEdit(guard);
  removedKeys_.erase(key);
  if (folder->children && !contains(*folder->children, node)) appendChild(folder, node, guard);
  return Adopted{std::move(node), name};
}

NodePtr VolumeTree::addNewFile(const std::string& name, const Uuid& accountID, const NodePtr& folder,
                               const TreeLock::Held& held) {
  held.lock().assertHeld();
  NodePtr node = makeNode(Node::Kind::newFile(accountID), name, folder, held);
  node->createdAt = clock_->now();
  noteStepAtName(*folder, name, held);
  if (!folder->children) folder->children.emplace();
  appendChild(folder, node, held);
  return node;
}

std::string VolumeTree::move(const NodePtr& node, const NodePtr& from, const NodePtr& to, const std::string& name,
                             const std::optional<CloudItem>& item) {
  TreeLock::Guard guard(lock_);
  return move(node, from, to, name, item, guard);
}

std::string VolumeTree::move(const NodePtr& node, const NodePtr& from, const NodePtr& to, const std::string& name,
                             const std::optional<CloudItem>& item, const TreeLock::Held& guard) {
  guard.lock().assertHeld();
  noteStepAtName(*from, node->name, guard);
  eraseChild(from, node, guard);
  // Asked of the folder's name index, so that a move into a large folder (every upload of a new file
  // ends with one) costs no key for each of its children.
  UniqueNamer namer([&](const NameKey& key) {
    const NodePtr first = currentChild(to, key, guard);
    if (first != node) return first != nullptr;
    // The node is still listed in `to` under that key: only another child with it takes the name.
    return std::any_of(to->children->begin(), to->children->end(),
                       [&](const NodePtr& child) { return child != node && NameKey(child->name) == key; });
  });
  const std::string finalName = namer.uniqueName(item ? displayName(*item) : FileNaming::sanitize(name));
  if (item) node->kind = Node::Kind::item(*item);
  // The rename makes every name index stale, but the two lists this move edits are known not to hold
  // the node under its old name: their indexes, when current, stay so.
  const bool inTo = to->children && contains(*to->children, node);
  FolderNameIndex* const fromIndex = currentNameIndex(*from, guard);
  FolderNameIndex* const toIndex = inTo ? nullptr : currentNameIndex(*to, guard);
  rename(*node, finalName, guard);
  if (fromIndex) fromIndex->renames = renames_;
  if (toIndex) toIndex->renames = renames_;
  node->parent = to;
  folderPaths_.note(node, guard);
  // A node removed while its move was under way stays out of every list: placing it would bring back
  // what the user deleted. A stale list of `to` that still held it would now show it as placed there.
  if (node->removed) {
    if (inTo) eraseChild(to, node, guard);
  } else if (to->children && !inTo) {
    appendChild(to, node, guard);
  }
  if (item && item->isFolder) node->listedAt.reset();
  noteStepAtName(*to, finalName, guard);
  node->localEditSequence = noteLocalEdit(guard);
  return finalName;
}

void VolumeTree::remove(const NodePtr& node, const NodePtr& folder, const TreeLock::Held& held) {
  held.lock().assertHeld();
  noteStepAtName(*folder, node->name, held);
  eraseChild(folder, node, held);
  // `folder` may be a stale list that still holds a node a later listing placed elsewhere: the item is
  // gone from there too, and the kernel learnt nothing of it under that folder.
  if (const NodePtr placed = node->parent.lock(); placed && placed != folder && eraseChild(placed, node, held)) {
    noteStepAtName(*placed, node->name, held);
    invalidator_->invalidateEntry(placed->id, node->name);
  }
  node->removed = true;
  nameIndexes_.erase(node->id);
  const CloudItem* item = node->kind.item();
  if (!item) return;
  const std::string key = item->id();
  if (const NodePtr entered = nodesByKey_.find(key, held)) {
    // The key may meanwhile name another node (an upload registered it): that one stays.
    if (entered != node) return;
    nodesByKey_.erase(key, held);
  }
  // A listing that started before this must not bring the item back.
  if (!runningListingStarts_.empty()) removedKeys_[key] = noteLocalEdit(held);
}

VolumeTree::RemoteParent VolumeTree::remoteParent(const NodePtr& folder) {
  RemoteParent known = knownRemoteParent(folder);
  // An account's root is the provider's own folder, never moved: there is nothing newer to fetch.
  if (known.folder == known.provider->rootFolder()) return known;
  known.folder = refreshedItem(known.folder, *known.provider);
  return known;
}

VolumeTree::RemoteParent VolumeTree::knownRemoteParent(const NodePtr& folder) {
  std::optional<Node::Kind> kind;
  {
    TreeLock::Guard guard(lock_);
    kind = folder->kind;
  }
  if (kind->isRoot()) throwPosix(EPERM, "nothing can be placed in the root");
  if (kind->isNewFile() || (kind->isItem() && !kind->item()->isFolder)) throwPosix(ENOTDIR, "not a folder");
  const auto provider = this->provider(*kind->accountID());
  if (kind->isAccount()) return RemoteParent{provider->rootFolder(), provider};
  return RemoteParent{*kind->item(), provider};
}

// --- The kernel's caches

void VolumeTree::setCacheInvalidator(std::shared_ptr<fsk::CacheInvalidator> invalidator) {
  TreeLock::Guard guard(lock_);
  invalidator_ = invalidator ? std::move(invalidator) : std::make_shared<DroppingInvalidator>();
}

fsk::CacheInvalidator& VolumeTree::cacheInvalidator(const TreeLock::Held& held) const {
  held.lock().assertHeld();
  return *invalidator_;
}

bool VolumeTree::noteListedPlace(const Node& node, const std::string& name, const NodePtr& folder,
                                 const TreeLock::Held&) {
  // Checked without locking the parent: this runs for every child of every listing.
  const bool sameParent = !node.parent.owner_before(folder) && !folder.owner_before(node.parent);
  if (sameParent && node.name == name) return false;
  const NodePtr parent = node.parent.lock();
  if (!parent) return false;
  invalidator_->invalidateEntry(parent->id, node.name);
  return true;
}

// --- Lookups

NodePtr VolumeTree::node(const std::string& key, const TreeLock::Held& held) const {
  held.lock().assertHeld();
  return nodesByKey_.find(key, held);
}

void VolumeTree::setNode(const NodePtr& node, const std::string& key, const TreeLock::Held& held) {
  held.lock().assertHeld();
  nodesByKey_.set(key, node, held);
  removedKeys_.erase(key);
}

void VolumeTree::forgetItem(const NodePtr& node, const TreeLock::Held& held) {
  held.lock().assertHeld();
  const CloudItem* item = node->kind.item();
  if (!item) return;
  const std::string key = item->id();
  if (nodesByKey_.find(key, held) == node) nodesByKey_.erase(key, held);
}

void VolumeTree::noteEditedHere(Node& node, const TreeLock::Held& held) {
  held.lock().assertHeld();
  node.localEditSequence = noteLocalEdit(held);
}

std::vector<NodePtr> VolumeTree::foldersAtPath(const Uuid& accountID, const std::string& lowerPath,
                                              const TreeLock::Held& held) {
  held.lock().assertHeld();
  return folderPaths_.nodes(accountID, lowerPath, held);
}

NodePtr VolumeTree::accountNode(const Uuid& accountID, const TreeLock::Held& held) const {
  held.lock().assertHeld();
  const auto it = accountNodes_.find(accountID);
  return it == accountNodes_.end() ? nullptr : it->second;
}

void VolumeTree::forEachItemNode(const TreeLock::Held& held,
                                 const std::function<void(const std::string&, const NodePtr&)>& visit) const {
  held.lock().assertHeld();
  nodesByKey_.forEach(visit, held);
}

}  // namespace qm::fs
