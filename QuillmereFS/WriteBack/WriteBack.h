#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Date.h"
#include "Platform/Mutex.h"
#include "Platform/Executor.h"
#include "QuillmereFS/Tree/Node.h"
#include "QuillmereFS/WriteBack/PosixIo.h"
#include "Platform/Scheduler.h"
#include "QuillmereFS/WriteBack/FileUpload.h"
#include "QuillmereFS/WriteBack/StagingFile.h"
#include "QuillmereFS/WriteBack/UploadPolicy.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereFS/Tree/TreeLock.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "QuillmereKit/Model/CloudProvider.h"
#include "QuillmereKit/State/PendingUpload.h"

namespace qm::fs {

// The volume's write-back: every change to a file's content goes into a staging file (the data file
// of an upload record) and reaches the service in a later upload, once the file has been closed and
// quiet for a moment. Records left by an earlier process are resumed at creation.
//
// A file's upload state is its FileUpload, which changes only through the rows of the table at the top
// of FileUpload.h (FileUpload::apply); beside it is which operation below applies which row, in the
// order of WriteBack.cpp (a node's write-back) and WriteBackResume.cpp (records of an earlier process).
// Where the bytes go at the service is UploadPolicy.h.
//
// Lock rules: functions taking a `const TreeLock::Held&` need the tree lock held; every other one
// takes it itself and must be called without it. Every FileUpload, and the write-back's own tables
// (`staged_`, `resumed_`), are guarded by the tree lock. No provider call, file I/O or record write
// happens under it; finishing a staging under it only queues the removal of its record and data file.
class WriteBack : public std::enable_shared_from_this<WriteBack> {
 public:
  static constexpr double kQuietPeriod = 1.5;
  static constexpr double kRetryDelay = 30;
  static constexpr double kFirstResumeDelay = 30;
  static constexpr double kLargestResumeDelay = 600;
  // Upload attempts (staged and resumed) running at once; the others wait in a queue, not a thread.
  static constexpr std::size_t kConcurrentUploads = 8;
  // A new file up to this size has its digest taken before its attempt, for the save the attempt makes
  // anyway; a larger one's is taken as its bytes go out, and kept in a save of its own.
  static constexpr std::uint64_t kDigestedBeforehand = std::uint64_t{1} << 20;

  // Fills `fd` with the item's bytes from `offset` on, at most `length` of them; returns the count.
  using RangeCopier = fs::RangeCopier;

  struct Options {
    std::shared_ptr<Scheduler> scheduler;  // required
    std::shared_ptr<Executor> uploads;     // a BoundedExecutor of kConcurrentUploads threads
    std::shared_ptr<PosixIo> io;           // PosixIo::real()
    RangeCopier copyRange;                 // the parallel range copy of the content library
    bool observeRetryNotification = true;
    bool resumeAtStart = true;  // run the start-up sweep (on the tree's request executor)
  };

  // What an attempt works from until it reconciles.
  struct UploadSnapshot {
    Node::Kind kind;
    std::string name;
    NodePtr parent;
    std::shared_ptr<StagingFile> staging;
    std::uint64_t writeCount = 0;
    bool fromEarlierSession = false;
    bool mayBeOnService = false;
    std::optional<std::string> newFileID;
    std::optional<NewFileClaim> claim;  // as the attempt found it
    std::uint64_t size = 0;             // staged
  };

  static std::shared_ptr<WriteBack> create(std::shared_ptr<VolumeTree> tree, Options options);
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // --- Open, change, flush, close

  // The system opened the file.
  void markOpen(const NodePtr& node, const TreeLock::Held& held);
  // Makes sure the node has a staging file (preloaded with the item's current content unless
  // `truncating`). ENOENT when the node was removed while the staging was being made.
  void ensureStaging(const NodePtr& node, bool truncating);
  // The staged content has changes to upload that came without a write (a file created, or made to
  // stand for another one).
  void markDirty(const NodePtr& node, const TreeLock::Held& held);
  // One positioned write into the staging file; returns the count written (possibly short).
  std::int64_t write(std::string_view bytes, const NodePtr& node, std::int64_t offset);
  // Sets the staged length. EINVAL for a size beyond what the file calls take.
  void truncate(const NodePtr& node, std::uint64_t size);
  // The staged bytes at `offset` (fewer at the end, none past it); nothing when the node is not staged.
  std::optional<std::string> readStaged(const NodePtr& node, std::int64_t offset, std::int64_t length);
  // A descriptor that may have written is being closed: a `writing` record says `waiting` on disk
  // before this returns, so a crash of the process from then on cannot lose the content. EIO when the
  // record could not be written.
  void flush(const NodePtr& node);
  // Open and close bookkeeping; a close is called with false once the last open handle is gone.
  void setOpen(const NodePtr& node, bool isOpen);
  // Flushes every staging file; closed files still `writing` become `waiting`.
  void sync();
  // Flushes the node's staging file, if any.
  void syncNode(const NodePtr& node);

  // --- Records

  // Saves the node's record as it stands. No lock held.
  void saveRecord(const NodePtr& node);
  // The node's record, in its record state; nothing for a node without (live) staging, a removed node
  // or the root.
  std::optional<PendingUpload> record(const NodePtr& node, const TreeLock::Held& held);
  // Saves the node's record as it will stand once the node is `name` in `folder`, before the tree says
  // so, and waits: false when the save failed, so that the rename fails with nothing changed.
  bool saveRecordAt(const NodePtr& node, const NodePtr& folder, const std::string& name);

  // --- Quiet checks and upload attempts

  // A check of the node one quiet period from now; it starts an upload if the node is then dirty,
  // closed, idle, present and neither written nor resized since. A node's quiet-period checks share
  // one timer, so a burst of writes queues one timer, not one per write.
  void scheduleQuietCheck(const NodePtr& node);
  void scheduleQuietCheck(const NodePtr& node, const TreeLock::Held& held);
  // One attempt with its reconciliation or failure handling; blocks until it ends. Called by the
  // checks and by the volume's unmount.
  void upload(const NodePtr& node);
  std::optional<UploadSnapshot> beginUpload(const NodePtr& node, const TreeLock::Held& held);
  // The text stored in a failed record.
  static std::string failureMessage(const std::exception_ptr& error);
  // The retry notification: every failed staged node is checked at once and every waiting resumed
  // upload tries again now.
  void retryFailed();

  // --- Claims of attempts whose end is unknown

  // Before a new file's next namespace step (a rename or move) reaches the service: looks at exactly
  // the place its claim names. A file there that the claim names is this file, which the node takes
  // over (takeOver); anything else leaves the claim dropped. No lock held; a failure to look throws
  // and leaves the claim as it was.
  void settleClaim(const NodePtr& node);

  // --- One owner per name

  // Before a step of this volume reaches the service at `name` in `folder` (a new file's upload, a
  // rename or move to that name, a new folder): a deletion waiting there, of a file that an attempt of
  // unknown end made, is carried out first, or waited for while it runs, so that the step neither
  // meets that file nor leaves its own file for the deletion to take. When the deletion cannot be
  // carried out now, its failure is thrown: the step fails as it would at the service and changes
  // nothing. No lock held; nothing to do (and no request) where no deletion waits.
  void settleDeletionsAt(const NodePtr& folder, const std::string& name);
  // The same, by the folder's remote id (none for the account's root).
  void settleDeletionsAt(const Uuid& accountID, const std::optional<std::string>& folderID, const std::string& name);

  // --- Namespace edits and the end of a staging

  // Namespace edits of files (rename, move, delete, replace) run between two upload attempts of them:
  // waits until no attempt of `nodes` runs and keeps new ones from beginning until the returned hold
  // is dropped, when a dirty node gets a quiet-period check. An attempt ending in the middle of an edit
  // would otherwise bring a deleted file back or leave a moved one at its old place. Null nodes are
  // skipped; holds nest.
  std::shared_ptr<void> holdUploads(const std::vector<NodePtr>& nodes);
  // Edits waiting in holdUploads() for an attempt to end.
  std::size_t editsWaiting() const;
  // Ends the node's staging unless forced and `writeCount` is no longer the node's: the node lets go
  // of it and its record and data file are removed (a removed node's at once even while it is open).
  bool finishStaging(const NodePtr& node, std::uint64_t writeCount, bool force, const TreeLock::Held& held);
  // A file the user deleted (unlinked, or replaced by a rename), out of the tree already: ends its
  // staging as a forced finishStaging() does and returns the removal of its record (or of the record
  // of an upload that just ended, while that removal is still queued), which the deletion waits for
  // with awaitRemoval(), outside the lock, before it is answered: no later process may bring the file
  // back. A new file with an open claim keeps its record instead, turned into the deletion of what
  // the claim names, which is carried out like a resumed upload; its save is returned then. Null when
  // there is nothing to wait for.
  UploadRecordWriter::Ticket discardStaging(const NodePtr& node, const TreeLock::Held& held);
  static void awaitRemoval(const UploadRecordWriter::Ticket& removal);
  // A delete of the node's file went to the service, its reply was lost and nothing could be looked at:
  // should its next upload find the file gone, the record ends with that delete.
  void noteDeleteUnsettled(const NodePtr& node, const TreeLock::Held& held);
  // Before a new file with an open claim leaves the tree: its record is saved as the deletion of what
  // the claim names, and waited for. False when that save failed, so that the record on disk still
  // uploads the file: the delete (or the rename over it) then fails, changing nothing. True when there
  // is no such record to save.
  bool saveDeletionFirst(const NodePtr& node);
  // The same save, queued under the lock the caller holds anyway; null when there is none to make.
  // awaitSaved() is false when it did not reach the disk.
  UploadRecordWriter::Ticket queueDeletionFirst(const NodePtr& node, const TreeLock::Held& held);
  static bool awaitSaved(const UploadRecordWriter::Ticket& save);

  // --- Resuming records of an earlier process

  // The start-up sweep; see the comment of its section in WriteBackResume.cpp.
  void resumeUploads();
  // For the unmount, whose pending uploads these are too: waits for the start-up sweep, tries every
  // resumed upload not being tried now once more (a failed one stays recorded, as a node's does), and
  // waits for those being tried. Returns how many are still to be delivered.
  std::size_t deliverResumed();

  // --- Stop

  // The nodes that own staging, for the volume's unmount.
  std::vector<NodePtr> stagedNodes(const TreeLock::Held& held) const;
  std::uint64_t retryGeneration(const TreeLock::Held& held) const;
  // Stops: no further timer, attempt or record write starts, and attempts in flight stop at their
  // next step leaving their records as they are (for a later process to resume).
  void shutdown();
  // Waits until the start-up sweep and every queued or running attempt have ended.
  void waitIdle();
  // After shutdown() and waitIdle(), from a thread that is not one of its own: drops what the upload
  // executor still holds and joins its threads, so that none is left for whoever lets go of the
  // write-back last.
  void endUploads();

  const std::shared_ptr<VolumeTree>& tree() const { return tree_; }

 private:
  struct Resumed;

  WriteBack(std::shared_ptr<VolumeTree> tree, Options options);
  void start();

  std::uint64_t preload(StagingFile& staging, const CloudItem& item);
  std::shared_ptr<StagingFile> stagingForChange(const NodePtr& node, bool truncating);
  // The record as it stands with the node `name` in `parent`.
  std::optional<PendingUpload> recordAt(const NodePtr& node, const NodePtr& parent, const std::string& name,
                                        const TreeLock::Held& held);
  // Applies `event` to the node's upload state and saves its record; pending when there is none.
  UploadRecordWriter::Outcome saveAfter(const NodePtr& node, const FileUpload::Event& event,
                                        bool onlyIfPresent = false);
  void checkAndUpload(const NodePtr& node, std::uint64_t writeCount);
  // The same check `afterSeconds` from now (0: at once), on a timer of its own.
  void scheduleRetry(const NodePtr& node, double afterSeconds, const TreeLock::Held& held);
  void armQuietTimer(const NodePtr& node, Date at, const TreeLock::Held& held);
  void quietTimerFired(const NodePtr& node, std::uint64_t token);
  void submitAttempt(std::function<void()> attempt);
  UploadSnapshot snapshotOf(const NodePtr& node, NodePtr parent, const TreeLock::Held& held);
  void reconcile(const NodePtr& node, const CloudItem& uploaded, const UploadSnapshot& snapshot,
                 const std::shared_ptr<CloudProvider>& provider);
  // Moves the node from `from` to `to` under `remote`'s shown name (made unique), as the item it now
  // is, and tells the kernel that the name it held goes.
  void showAsUploaded(const NodePtr& node, const NodePtr& from, const NodePtr& to, const CloudItem& remote,
                      const TreeLock::Held& held);
  // `known`: whether the attempt is known to have made nothing (by default: the service refused it).
  void failAttempt(const NodePtr& node, const UploadSnapshot& snapshot, const std::exception_ptr& error,
                   std::optional<bool> known = std::nullopt);
  // A replace that failed because its file is gone from the service (deleted by another device while it
  // was changed here): the node becomes a new file at its place, uploaded after a quiet period, so that
  // nothing written here is lost. False when the file is not known to be gone.
  bool keepAsNewFile(const NodePtr& node, const UploadSnapshot& snapshot, CloudProvider& provider,
                     const std::exception_ptr& error);
  void cancelAttempt(const NodePtr& node, const UploadSnapshot& snapshot);
  // The claim a new file's attempt is known to make before it begins, kept in the save it makes anyway:
  // its id, or a small file's digest at its name. None where an earlier attempt went elsewhere (that
  // place is looked at first) or the digest is taken as the bytes go out.
  std::optional<NewFileClaim> expectedClaim(const Uuid& accountID, const std::string& name,
                                            const std::optional<std::string>& newFileID,
                                            const std::optional<NewFileClaim>& claim, const Uuid& dataID,
                                            std::uint64_t size);
  // What the node's earlier attempts left; an id fixed now, and where each request that may create the
  // file goes, are kept in its record on disk before use.
  NewFileAttempts newFileAttempts(const NodePtr& node, const UploadSnapshot& snapshot);
  // A request of the node's attempt is about to create the file at `name` with bytes of `digest`.
  void noticeCreate(const NodePtr& node, const std::shared_ptr<StagingFile>& staging, const std::string& name,
                    const std::optional<ContentHash>& digest);
  // A save of an attempt before its creating request: one of a record on disk never writes it again
  // once the host cancelled it; the settle then throws CancellationError, which ends the attempt.
  static UploadRecordWriter::Ticket saveUnlessCancelled(const PendingUpload& record, const StagingFile& staging);
  static void settleUnlessCancelled(const UploadRecordWriter::Ticket& ticket, const StagingFile& staging);
  // The node becomes `item`, the file its claim names: from now on its record replaces that file.
  void takeOver(const NodePtr& node, const CloudItem& item, const TreeLock::Held& held);
  // Keeps `claimed_` in step with the node's claim.
  void noteClaim(const NodePtr& node, const TreeLock::Held& held);
  // Whether a deletion of this process is about to delete `item`, listed in `folder`.
  bool beingDeleted(const CloudItem& item, const NodePtr& folder, const TreeLock::Held& held);
  // The tree's question for a listed item without a node (VolumeTree::ClaimHook).
  VolumeTree::Claimant claimant(const CloudItem& item, const NodePtr& folder, const TreeLock::Held& held);
  // The record of a deleted new file with an open claim, turned into the deletion of what it names and
  // handed to a resumed upload; the save to wait for.
  UploadRecordWriter::Ticket handToDeletion(const NodePtr& node, const TreeLock::Held& held);
  // That record: the deletion of what the node's claim names, in the folder it went to.
  PendingUpload deletionRecord(const NodePtr& node, const TreeLock::Held& held);
  // What follows the end of an attempt.
  enum class NextCheck { none, quietCheck, retry };
  void clearUploading(const NodePtr& node, NextCheck next);
  // Ends the node's attempt and wakes the edits waiting for it.
  void endAttempt(const NodePtr& node, const TreeLock::Held& held);
  // Wakes whoever waits for an attempt to end (edits, steps waiting for a deletion).
  void noteAttemptEnded();
  // The deletion waiting at the name key in the folder (by remote id; none for the root), if any.
  std::shared_ptr<Resumed> deletionAt(const Uuid& accountID, const std::optional<std::string>& folderID,
                                      const NameKey& key, const TreeLock::Held& held) const;
  void releaseHolds(const std::vector<NodePtr>& nodes);
  // An attempt that failed because the file was written or removed meanwhile: the next check uploads
  // the newer content, so this is no failure.
  bool superseded(const NodePtr& node, const UploadSnapshot& snapshot, const std::exception_ptr& error);
  bool stopped() const;
  // Counts one piece of work for waitIdle() until the returned hold is dropped; null once stopped.
  std::shared_ptr<void> beginActivity();

  // The retry notification's part for resumed uploads: each failed one tries again now.
  void retryResumed(const TreeLock::Held& held);
  // The stop's part: resumed uploads waiting for their next attempt end (their records stay).
  void endWaitingResumed();
  // Moves records that cannot be read, with their data, out of the sweep's way; logs each.
  void setAsideUnreadable(const std::set<Uuid>& live);
  // Shows what a resumed upload made or replaced in its folder, when that folder is listed already.
  void showLanded(const PendingUpload& record, const CloudItem& item);
  void startResumed(const PendingUpload& record);
  // Deletes what a deletion record's claim names, where it still is this file.
  void deleteClaimed(CloudProvider& provider, const PendingUpload& record);
  // What a resumed attempt learns before a request that may create the file (an id fixed, a claim),
  // saved before it goes out; the node's, when one took the upload over.
  void noticeResumed(const std::shared_ptr<Resumed>& resumed, const FileUpload::Event& event);
  // The record's target as the upload state has it now.
  static void keepClaim(PendingUpload& record, const FileUpload& upload);
  void attemptResumed(const std::shared_ptr<Resumed>& resumed);
  // A resumed replace whose file is gone from the service: the record becomes a new file at its place,
  // which the attempt goes on to upload. False when the file is there, or a node took the upload over.
  bool keepAsNewFile(CloudProvider& provider, const std::shared_ptr<Resumed>& resumed);
  CloudItem uploadResumed(CloudProvider& provider, const std::shared_ptr<Resumed>& resumed, bool mayBeOnService,
                          const std::optional<NewFileClaim>& claim);
  void endResumedAttempt(const std::shared_ptr<Resumed>& resumed, const std::shared_ptr<CloudProvider>& provider,
                         const std::optional<CloudItem>& landed, const std::exception_ptr& error);
  // Ends a resumed upload and lets go of its claims (removing the record first when asked), unless a
  // node took it over.
  void endResumed(const std::shared_ptr<Resumed>& resumed, bool removeRecord);
  // Still in the table of resumed uploads: not ended, and not taken over by a node between attempts.
  bool isLive(const std::shared_ptr<Resumed>& resumed, const TreeLock::Held& held) const;
  // Resumed records whose folder is listed are shown there as staged files, which the node's
  // write-back uploads from then on (an attempt in flight ends as the node's attempt).
  void showResumedIn(const NodePtr& folder, const TreeLock::Held& held);
  bool showResumed(const std::shared_ptr<Resumed>& resumed, const NodePtr& folder, const TreeLock::Held& held);
  NodePtr resumedFolder(const PendingUpload& record, const TreeLock::Held& held);
  NodePtr resumedNode(const PendingUpload& record, const NodePtr& folder, const TreeLock::Held& held);
  void scheduleResumed(const std::shared_ptr<Resumed>& resumed, double afterSeconds, const TreeLock::Held& held);

  const std::shared_ptr<VolumeTree> tree_;
  const std::shared_ptr<Scheduler> scheduler_;
  std::shared_future<void> swept_;  // ready once the start-up sweep ended (or never ran)
  std::shared_ptr<Executor> uploads_;
  const std::shared_ptr<PosixIo> io_;
  const RangeCopier copyRange_;
  const Options options_;
  std::shared_ptr<void> resumeLock_;  // the per-user lock of the uploads folder, while held

  // Guarded by the tree lock.
  // The nodes whose FileUpload holds a staging that is not discarded, which keeps them alive after they
  // left the tree: what sync, the retry notification, the unmount and the sweep walk.
  std::map<NodeID, NodePtr> staged_;
  std::uint64_t retryGeneration_ = 0;
  // Records of an earlier process being uploaded again, with no node (yet).
  std::map<Uuid, std::shared_ptr<Resumed>> resumed_;
  // The staged nodes that may hold an open claim (a superset: checked where used), which a listing
  // asks about for each item new to it.
  std::set<NodePtr> claimed_;
  std::uint64_t nextQuietToken_ = 0;

  // Attempts ended, for the edits waiting in holdUploads(); a leaf lock.
  mutable Mutex attemptsMutex_;
  std::condition_variable attemptEnded_;
  std::uint64_t attemptsEnded_ QM_GUARDED_BY(attemptsMutex_) = 0;
  std::size_t editsWaiting_ QM_GUARDED_BY(attemptsMutex_) = 0;

  // Activity for waitIdle() and shutdown(); a leaf lock.
  mutable Mutex activityMutex_;
  std::condition_variable activityChanged_;
  std::size_t activity_ QM_GUARDED_BY(activityMutex_) = 0;
  bool stopped_ QM_GUARDED_BY(activityMutex_) = false;
};

}  // namespace qm::fs
