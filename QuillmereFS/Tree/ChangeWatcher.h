#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/Uuid.h"
#include "Platform/Executor.h"
#include "QuillmereFS/Tree/Node.h"
#include "Platform/Scheduler.h"
#include "QuillmereFS/Tree/TreeLock.h"
#include "QuillmereKit/Model/CloudAccount.h"
#include "QuillmereKit/Model/CloudItem.h"
#include "QuillmereKit/Model/CloudProvider.h"

namespace qm::fs {

class VolumeTree;

// Keeps the volume tree in step with what the services report: every 20 seconds it reads each
// account's change feed and re-lists the already-listed folders the changes touch, through the tree's
// listing tasks. It never edits the tree itself, and folders never listed are left alone.
//
// Cursors and root parent ids live in memory only and survive stop()/start(), so a reactivated volume
// continues where it left off while a new process starts from the services' current state.
//
// Passes run as jobs on an executor, chained by the Scheduler (20 s after a pass ends, the next one is
// submitted). A running task is a stop source: stop() requests it and returns at once, never waiting
// for a pass in flight (so it may be called under any lock but the watcher's own); the pass runs under
// it, so it ends at its next request, and awaitPassEnd() waits for that. Passes never overlap, also
// across a stop() and start() in quick succession: a new task's first pass waits for the pass of the
// stopped one to end.
//
// Locks: the watcher's own mutex is a leaf (never held while taking the tree lock or calling out).
// foldersToRefresh() and refreshFolders() need the tree lock held; everything else takes it itself.
class ChangeWatcher : public std::enable_shared_from_this<ChangeWatcher> {
 public:
  // The pause between the end of one pass and the start of the next.
  static constexpr double kPauseSeconds = 20;
  // Change pages read per account and pass; the rest is read by the next pass.
  static constexpr int kMaxPagesPerPass = 10;

  // `passes` runs the passes (default: the tree's request executor, which grows, since a pass waits
  // on the network).
  static std::shared_ptr<ChangeWatcher> create(std::shared_ptr<VolumeTree> tree, std::shared_ptr<Scheduler> scheduler,
                                               std::shared_ptr<Executor> passes = nullptr);
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Starts the polling task (first pass at once) unless one is running.
  void start();
  // Cancels the polling task, if any, and forgets it. Returns at once: a pass in flight ends at its
  // next request and no further pass of that task starts.
  void stop();
  bool isRunning() const;
  // Waits until no pass runs. After stop() no pass of the stopped task begins, so this is the end of
  // the watcher's work (the volume's end).
  void awaitPassEnd();

  // One pass over every account, one after the other. Never fails: an account's failure is logged and
  // the pass goes on with the next account. Waits while another pass runs.
  void pollAccounts();
  // Reads one account's change feed once and starts the re-listings it calls for.
  void poll(const CloudAccount& account);

  // The listed folders touched by the changes, each once, in no particular order.
  std::vector<NodePtr> foldersToRefresh(const CloudAccount& account, const std::vector<CloudItem>& updated,
                                        const std::vector<std::string>& deletedIDs,
                                        const std::vector<std::string>& deletedPaths,
                                        const std::optional<std::string>& rootParent, const TreeLock::Held& held);
  // Starts a listing (without subfolder prefetch) of each folder that has none running. Never waits.
  void refreshFolders(const std::vector<NodePtr>& folders, const TreeLock::Held& held);

  // The stored cursor and root parent id of an account (for tests and diagnostics; never log them).
  std::optional<std::string> changeToken(const Uuid& accountID) const;
  std::optional<std::string> rootParent(const Uuid& accountID) const;

 private:
  struct Task {
    std::stop_source stop;
  };

  ChangeWatcher(std::shared_ptr<VolumeTree> tree, std::shared_ptr<Scheduler> scheduler,
                std::shared_ptr<Executor> passes);

  // One step of a task: a pass, then the next step 20 s later, until the task is stopped or the
  // watcher is gone.
  static void step(const std::weak_ptr<ChangeWatcher>& weak, const std::shared_ptr<Task>& task);
  // Waits until no pass runs and claims the turn; false (nothing claimed) when `task` was stopped
  // meanwhile.
  bool beginPass(const Task* task);
  void endPass();
  void runPass();

  void fetchRootParent(CloudProvider& provider, const Uuid& accountID);
  void recoverExpiredCursor(CloudProvider& provider, const CloudAccount& account);

  const std::shared_ptr<VolumeTree> tree_;
  const std::shared_ptr<Scheduler> scheduler_;
  const std::shared_ptr<Executor> passes_;

  mutable Mutex mutex_;
  std::condition_variable passEnded_;
  std::shared_ptr<Task> task_ QM_GUARDED_BY(mutex_);
  bool passRunning_ QM_GUARDED_BY(mutex_) = false;
  std::unordered_map<Uuid, std::string> tokens_ QM_GUARDED_BY(mutex_);
  std::unordered_map<Uuid, std::string> rootParents_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm::fs
