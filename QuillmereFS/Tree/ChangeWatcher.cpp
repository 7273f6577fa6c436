#include "QuillmereFS/Tree/ChangeWatcher.h"

#include <exception>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "Platform/ErrorText.h"
#include "Platform/Task.h"
#include "QuillmereFS/Tree/FolderPathIndex.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace qm::fs {
namespace {

std::string itemKey(const Uuid& accountID, const std::string& remoteID) {
  return accountID.uuidString() + "|" + remoteID;
}

// The text before the last "/", or the empty text (the account's root) when there is none.
std::string parentPath(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}


bool isExpiredCursor(const CloudError& error) { return error.kind() == CloudError::Case::changeTokenExpired; }

// Collects listed folders once each.
class FolderSet {
 public:
  void add(const NodePtr& node) {
    if (node && node->listedAt && seen_.insert(node->id).second) folders_.push_back(node);
  }
  std::vector<NodePtr> take() { return std::move(folders_); }

 private:
  std::unordered_set<NodeID> seen_;
  std::vector<NodePtr> folders_;
};

}  // namespace

std::shared_ptr<ChangeWatcher> ChangeWatcher::create(std::shared_ptr<VolumeTree> tree,
                                                     std::shared_ptr<Scheduler> scheduler,
                                                     std::shared_ptr<Executor> passes) {
  if (!passes) passes = tree->executors().requests;
  return std::shared_ptr<ChangeWatcher>(new ChangeWatcher(std::move(tree), std::move(scheduler), std::move(passes)));
}

ChangeWatcher::ChangeWatcher(std::shared_ptr<VolumeTree> tree, std::shared_ptr<Scheduler> scheduler,
                             std::shared_ptr<Executor> passes)
    : tree_(std::move(tree)), scheduler_(std::move(scheduler)), passes_(std::move(passes)) {}

// Nothing to join: a task holds the watcher only weakly between passes, so when the last owner lets go
// (possibly a pass on its own executor thread) the task's next step finds the watcher gone and ends.
ChangeWatcher::~ChangeWatcher() = default;

void ChangeWatcher::start() {
  MutexLock lock(mutex_);
  if (task_) return;
  task_ = std::make_shared<Task>();
  passes_->submit([weak = weak_from_this(), task = task_] { step(weak, task); });
}

void ChangeWatcher::stop() {
  MutexLock lock(mutex_);
  if (!task_) return;
  task_->stop.request_stop();
  task_.reset();
  // A task still waiting for its first turn sees the stop now.
  passEnded_.notify_all();
}

bool ChangeWatcher::isRunning() const {
  MutexLock lock(mutex_);
  return task_ != nullptr;
}

void ChangeWatcher::awaitPassEnd() {
  MutexLock lock(mutex_);
  lock.wait(passEnded_, [&]() QM_NO_THREAD_SAFETY_ANALYSIS { return !passRunning_; });
}

void ChangeWatcher::step(const std::weak_ptr<ChangeWatcher>& weak, const std::shared_ptr<Task>& task) {
  if (task->stop.stop_requested()) return;
  const auto self = weak.lock();
  if (!self) return;
  if (self->beginPass(task.get())) {
    // A stopped task's requests end at once: a volume that is going away waits for this pass.
    const TaskScope scope(task->stop.get_token());
    self->runPass();
    self->endPass();
  }
  if (task->stop.stop_requested()) return;
  self->scheduler_->schedule(kPauseSeconds, [weak, task, passes = self->passes_] {
    passes->submit([weak, task] { step(weak, task); });
  });
}

bool ChangeWatcher::beginPass(const Task* task) {
  MutexLock lock(mutex_);
  lock.wait(passEnded_, [&]() QM_NO_THREAD_SAFETY_ANALYSIS {
    return !passRunning_ || (task && task->stop.stop_requested());
  });
  if (task && task->stop.stop_requested()) return false;
  passRunning_ = true;
  return true;
}

void ChangeWatcher::endPass() {
  {
    MutexLock lock(mutex_);
    passRunning_ = false;
  }
  passEnded_.notify_all();
}

void ChangeWatcher::pollAccounts() {
  beginPass(nullptr);
  runPass();
  endPass();
}

void ChangeWatcher::runPass() {
  std::vector<CloudAccount> accounts;
  try {
    TreeLock::Guard guard(tree_->lock());
    accounts = tree_->currentAccounts(guard);
  } catch (...) {
    logger().error("change feed: reading the accounts failed: " + errorText(std::current_exception()));
    return;
  }
  for (const CloudAccount& account : accounts) {
    try {
      poll(account);
    } catch (const CancellationError&) {
      return;  // stopped: no failure, and the other accounts are not asked either
    } catch (...) {
      logger().error("change feed for " + std::string(displayName(account.provider)) +
                     " failed: " + errorText(std::current_exception()));
    }
  }
}

void ChangeWatcher::poll(const CloudAccount& account) {
  const std::shared_ptr<CloudProvider> provider = tree_->provider(account.id);

  std::optional<std::string> cursor;
  bool hasRootParent = false;
  {
    MutexLock lock(mutex_);
    if (const auto it = tokens_.find(account.id); it != tokens_.end()) cursor = it->second;
    hasRootParent = rootParents_.contains(account.id);
  }

  if (!cursor) {
    // The account's first pass: from now on, changes are counted from the service's current state.
    std::string token = provider->latestChangeToken();
    {
      MutexLock lock(mutex_);
      tokens_[account.id] = std::move(token);
    }
    fetchRootParent(*provider, account.id);
    return;
  }
  // Without the root parent id, top-level changes of Drive and OneDrive would go unseen for the life of
  // the process: ask again while it is missing.
  if (!hasRootParent) fetchRootParent(*provider, account.id);

  std::vector<CloudItem> updated;
  std::vector<std::string> deletedIDs;
  std::vector<std::string> deletedPaths;
  std::string next = *cursor;
  try {
    for (int pages = 1;; ++pages) {
      ChangeBatch batch = provider->changes(next);
      std::move(batch.updated.begin(), batch.updated.end(), std::back_inserter(updated));
      std::move(batch.deletedIDs.begin(), batch.deletedIDs.end(), std::back_inserter(deletedIDs));
      std::move(batch.deletedPaths.begin(), batch.deletedPaths.end(), std::back_inserter(deletedPaths));
      next = std::move(batch.nextToken);
      if (!batch.hasMore || pages >= kMaxPagesPerPass) break;
    }
  } catch (const CloudError& error) {
    if (!isExpiredCursor(error)) throw;
    recoverExpiredCursor(*provider, account);
    return;
  }
  {
    MutexLock lock(mutex_);
    tokens_[account.id] = std::move(next);
  }
  if (updated.empty() && deletedIDs.empty() && deletedPaths.empty()) return;

  const std::optional<std::string> root = rootParent(account.id);
  std::vector<NodePtr> folders;
  {
    TreeLock::Guard guard(tree_->lock());
    folders = foldersToRefresh(account, updated, deletedIDs, deletedPaths, root, guard);
  }
  const std::size_t changeCount = updated.size() + deletedIDs.size() + deletedPaths.size();
  logger().info(std::string(displayName(account.provider)) + ": " + std::to_string(changeCount) +
                " changes, refreshing " + std::to_string(folders.size()) + " folders");
  TreeLock::Guard guard(tree_->lock());
  refreshFolders(folders, guard);
}

void ChangeWatcher::fetchRootParent(CloudProvider& provider, const Uuid& accountID) {
  std::optional<std::string> id;
  try {
    id = provider.rootParentID();
  } catch (...) {
    // Only "root" names the account's root until a later pass gets the id.
  }
  MutexLock lock(mutex_);
  if (id) {
    rootParents_[accountID] = std::move(*id);
  } else {
    rootParents_.erase(accountID);
  }
}

// The changes since the expired cursor are lost: take a fresh cursor and re-list everything of the
// account that is shown. When even the fresh cursor fails, the expired one stays, so the next pass
// meets the same error and tries again.
void ChangeWatcher::recoverExpiredCursor(CloudProvider& provider, const CloudAccount& account) {
  std::string fresh = provider.latestChangeToken();
  {
    MutexLock lock(mutex_);
    tokens_[account.id] = std::move(fresh);
  }
  TreeLock::Guard guard(tree_->lock());
  std::vector<NodePtr> folders;
  tree_->forEachItemNode(guard, [&](const std::string&, const NodePtr& node) {
    if (node->listedAt && node->kind.accountID() == account.id) folders.push_back(node);
  });
  if (NodePtr accountNode = tree_->accountNode(account.id, guard)) folders.push_back(std::move(accountNode));
  refreshFolders(folders, guard);
}

std::vector<NodePtr> ChangeWatcher::foldersToRefresh(const CloudAccount& account,
                                                     const std::vector<CloudItem>& updated,
                                                     const std::vector<std::string>& deletedIDs,
                                                     const std::vector<std::string>& deletedPaths,
                                                     const std::optional<std::string>& rootParent,
                                                     const TreeLock::Held& held) {
  FolderSet result;
  const auto addParentOf = [&](const std::string& remoteID) {
    if (const NodePtr node = tree_->node(itemKey(account.id, remoteID), held)) result.add(node->parent.lock());
  };
  const auto addAtPath = [&](const std::string& path) {
    if (path.empty()) {
      result.add(tree_->accountNode(account.id, held));
      return;
    }
    // Every listed folder of that path: a folder deleted and created again leaves a stale node with the
    // same path, and the one shown may be either.
    for (const NodePtr& node : tree_->foldersAtPath(account.id, path, held)) result.add(node);
  };

  for (const CloudItem& item : updated) {
    addParentOf(item.remoteID);
    if (ServiceDescriptor::of(account.provider).parentsNamedByPath) {
      addAtPath(parentPath(FolderPathIndex::lowerPath(item.path.value_or(""))));
    } else if (!item.parentIDs.empty()) {
      const std::string& parent = item.parentIDs.front();
      if (parent == "root" || (rootParent && parent == *rootParent)) {
        result.add(tree_->accountNode(account.id, held));
      } else {
        result.add(tree_->node(itemKey(account.id, parent), held));
      }
    }
  }
  for (const std::string& id : deletedIDs) addParentOf(id);
  // Deleted paths arrive lower-cased; lower-casing again only brings them to the same normal form as
  // the paths they are compared with.
  for (const std::string& path : deletedPaths) addAtPath(parentPath(FolderPathIndex::lowerPath(path)));
  return result.take();
}

void ChangeWatcher::refreshFolders(const std::vector<NodePtr>& folders, const TreeLock::Held& held) {
  for (const NodePtr& folder : folders) {
    if (tree_->hasPendingListing(folder, held)) continue;
    tree_->startListingLocked(folder, /*prefetch=*/false, held);
  }
}

std::optional<std::string> ChangeWatcher::changeToken(const Uuid& accountID) const {
  MutexLock lock(mutex_);
  const auto it = tokens_.find(accountID);
  return it == tokens_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> ChangeWatcher::rootParent(const Uuid& accountID) const {
  MutexLock lock(mutex_);
  const auto it = rootParents_.find(accountID);
  return it == rootParents_.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace qm::fs
