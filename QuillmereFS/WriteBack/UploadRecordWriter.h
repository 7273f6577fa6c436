#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Mutex.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/State/PendingUpload.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace qm::fs {

// The one writer of upload records in this process. Saves and removals are queued in the order in
// which their callers decided them (callers queue under the tree lock, which is cheap: no I/O happens
// here) and put in place strictly in that order outside it, so an older state never lands after a
// newer one, and a save queued after the removal of its record is dropped instead of re-creating a
// record without data.
//
// Only the steps another process or a later start can see keep that order: a save's rename over the
// record, a removal's unlink of the record. The rest runs beside it: a save's temporary file is
// written by its own waiter before its turn, a waiter goes as soon as its own operation is in place
// (whoever holds the turn carries out the ones before it), the notification of several changes goes
// out once, a removed record's data file, the `after` of its removal and the freeing of replaced
// records follow on a pool task, and a record that must survive a crash of the machine is fsync'd by
// its own waiter, so the fsyncs of several upload attempts run at once and no other record's save
// waits for them.
//
// Removals are carried out on a pool task when nobody waits for them; saves are waited for by their
// caller, which needs to know whether the record reached the disk.
//
// A waiter sleeps on a condition of its own and is woken only when its operation is in place or the
// turn is handed to it (in the order the waiters came), never by another thread's progress: every
// upload attempt and every create or close may wait here at once, and waking them all for each record
// put in place would cost more than the records.
class UploadRecordWriter {
  struct Waiter;

 public:
  enum class Outcome {
    pending,
    written,  // the record is on disk (or, for a removal, gone with its data)
    failed,   // the save failed; the record on disk, if any, is older
    dropped,  // the record was removed earlier, or (for a save of a present record) is missing now
  };

  // One queued save or removal.
  struct Operation {
    Uuid id;
    std::optional<PendingUpload> record;  // none: a removal
    bool onlyIfPresent = false;
    std::function<void()> after;
    std::atomic<Outcome> outcome{Outcome::pending};
    std::atomic<int> error{0};  // the errno of a failed save
    std::atomic<bool> queued{true};  // not yet carried out
    std::atomic<bool> syncPending{false};  // in place, but its waiter has still to fsync it
    // Its waiter while it waits for the turn, woken when this is in place. Under the writer's mutex.
    std::shared_ptr<Waiter> waiter;
    // The file this operation replaced or unlinked, held open so that freeing it (a discard on a file
    // system mounted with it) happens when it is closed, on a pool task. Set before `queued` clears.
    FileDescriptor replaced;
    // A save's bytes in a temporary file, written by its waiter before its turn (or in its turn when
    // the waiter came late), so that the turn itself is one rename.
    Mutex preparing;
    std::optional<UploadQueue::PreparedSave> prepared QM_GUARDED_BY(preparing);
  };
  using Ticket = std::shared_ptr<Operation>;

  // For tests, called on the writer's threads: `carryingOut` in the turn before each operation is
  // carried out, `parked` when a waiter starts waiting, `wokeForNothing` when a waiter woke to find
  // its operation still queued and the turn not its own, `drainTaskEnded` when a pool task that
  // carried out removals nobody waits for ends.
  struct Hooks {
    std::function<void(const Operation&)> carryingOut;
    std::function<void()> parked;
    std::function<void()> wokeForNothing;
    std::function<void()> drainTaskEnded;
  };

  static UploadRecordWriter& shared();

  // A writer of its own (for tests) must outlive the pool tasks it schedules: removals, and closes
  // of replaced records in batches.
  UploadRecordWriter() = default;
  explicit UploadRecordWriter(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Queues a save. With `onlyIfPresent` the record is written only when its file still exists when
  // its turn comes, so a record deleted by the host application stays deleted.
  Ticket queueSave(PendingUpload record, bool onlyIfPresent = false) QM_EXCLUDES(mutex_);
  // Queues the removal of the record and its data file; `after` runs once both are gone (it may not
  // take the tree lock). Carried out soon on a pool task even if nobody waits.
  Ticket queueRemoval(const Uuid& id, std::function<void()> after = {}) QM_EXCLUDES(mutex_);

  // Carries out what is queued up to `ticket` and returns its outcome, a record that must survive a
  // crash of the machine synced. Call it once per ticket, never while holding the tree lock.
  Outcome wait(const Ticket& ticket) QM_EXCLUDES(mutex_);
  // The same for a ticket that may be absent (nothing was queued): dropped then.
  Outcome settle(const Ticket& ticket) QM_EXCLUDES(mutex_) { return ticket ? wait(ticket) : Outcome::dropped; }
  // Carries out everything queued so far, removals' data files and `after` included.
  void drain() QM_EXCLUDES(mutex_);

  // For tests: while held, no pool task carries out what nobody waits for, as in a process killed
  // before its pool ran; released, that work goes on.
  void holdBackgroundWork(bool held) QM_EXCLUDES(mutex_);

  // Whether a removal of the id has been queued in this process (and the id not forgotten since).
  bool wasRemoved(const Uuid& id) const QM_EXCLUDES(mutex_);
  // Nothing can queue a save of the id any more: its staging file is gone, or its resumed upload or
  // left-over record is done with. Its removal need not be remembered then, and a long-running
  // volume would otherwise keep every id it ever removed.
  void forget(const Uuid& id) QM_EXCLUDES(mutex_);

 private:
  static constexpr std::size_t kClosedInBatchesOf = 32;

  void scheduleDrain() QM_REQUIRES(mutex_);
  struct Waiter {
    std::condition_variable wake;
    bool woken = false;    // under the writer's mutex
    bool hasTurn = false;  // woken to take the turn, which is kept taken for it
  };

  // Carries out queued operations in order until `done` or the queue is empty, waiting first while
  // another thread has the turn; `own` (if any) is the caller's operation, which the turn's holder
  // wakes it for. Then hands the turn to the longest waiting thread that still needs it.
  template <class Done>
  void carryOutUntil(Done done, Operation* own) QM_EXCLUDES(mutex_);
  // Gives the turn to the next waiter, returned for the caller to wake, or frees it.
  std::shared_ptr<Waiter> passTurn() QM_REQUIRES(mutex_);
  // Closes the replaced records set aside, carries out everything queued and ends the removals
  // carried out, but not those that other threads are ending.
  void carryOutQueued() QM_EXCLUDES(mutex_);
  // Ends removals whose record is gone: data file, `after`, outcome. Only `only` when given.
  void finishRemovals(const Operation* only) QM_EXCLUDES(mutex_);
  void announceIfChanged() QM_EXCLUDES(mutex_);
  // Closes the descriptor on a pool task.
  void closeLater(FileDescriptor file) QM_EXCLUDES(mutex_);

  const Hooks hooks_{};
  mutable Mutex mutex_;
  std::condition_variable removalsFinished_;
  std::deque<Ticket> queue_ QM_GUARDED_BY(mutex_);
  bool turnTaken_ QM_GUARDED_BY(mutex_) = false;
  // Threads waiting for the turn, in the order they came; some may have been woken since, because
  // their operation was carried out.
  std::deque<std::shared_ptr<Waiter>> turnWaiters_ QM_GUARDED_BY(mutex_);
  bool changed_ QM_GUARDED_BY(mutex_) = false;  // something not announced yet
  std::deque<Ticket> unfinishedRemovals_ QM_GUARDED_BY(mutex_);
  std::size_t removalsFinishing_ QM_GUARDED_BY(mutex_) = 0;
  std::vector<FileDescriptor> toClose_ QM_GUARDED_BY(mutex_);
  std::set<Uuid> removed_ QM_GUARDED_BY(mutex_);
  bool drainScheduled_ QM_GUARDED_BY(mutex_) = false;
  bool backgroundHeld_ QM_GUARDED_BY(mutex_) = false;
  bool drainWanted_ QM_GUARDED_BY(mutex_) = false;
};

}  // namespace qm::fs
