#include "QuillmereFS/WriteBack/UploadRecordWriter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "Platform/Task.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace qm::fs {

namespace {

using Outcome = UploadRecordWriter::Outcome;

bool recordExists(const Uuid& id) {
  struct stat info {};
  return ::lstat(UploadQueue::recordURL(id).c_str(), &info) == 0;
}

// The record file about to be replaced or unlinked, held so that its blocks are freed when the
// descriptor closes, out of the order: on a file system mounted with `discard`, freeing them waits
// for the device. Nothing when there is none.
FileDescriptor holdRecord(const Uuid& id) {
  return FileDescriptor(::open(UploadQueue::recordURL(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// The step of an operation that must keep the order; whether the records changed. A removal's
// outcome waits for its data file.
bool carryOut(UploadRecordWriter::Operation& operation) {
  try {
    if (!operation.record) {
      operation.replaced = holdRecord(operation.id);
      UploadQueue::removeRecordFile(operation.id);
      return true;
    }
    if (operation.onlyIfPresent && !recordExists(operation.id)) {
      MutexLock lock(operation.preparing);
      if (operation.prepared) UploadQueue::discardPrepared(*operation.prepared);
      operation.outcome = Outcome::dropped;
      return false;
    }
    operation.replaced = holdRecord(operation.id);
    MutexLock lock(operation.preparing);
    if (!operation.prepared) operation.prepared = UploadQueue::prepareSave(*operation.record);
    operation.error = UploadQueue::putInPlace(*operation.prepared);
  } catch (const std::exception&) {
    // Out of memory building a path: the record on disk, if any, stays as it was.
    if (!operation.record) return false;
    operation.error = ENOMEM;
  }
  if (operation.error == 0 && UploadQueue::survivesMachineCrash(operation.record->state)) {
    operation.syncPending = true;
  }
  operation.outcome = operation.error == 0 ? Outcome::written : Outcome::failed;
  return operation.error == 0;
}

}  // namespace

UploadRecordWriter& UploadRecordWriter::shared() {
  // Never destroyed: uploads still finishing on pool threads at process exit may reach it.
  static UploadRecordWriter& writer = *new UploadRecordWriter;
  return writer;
}

UploadRecordWriter::Ticket UploadRecordWriter::queueSave(PendingUpload record, bool onlyIfPresent) {
  auto operation = std::make_shared<Operation>();
  operation->id = record.id;
  operation->onlyIfPresent = onlyIfPresent;
  MutexLock lock(mutex_);
  if (removed_.contains(record.id)) {
    operation->queued = false;
    operation->outcome = Outcome::dropped;
    return operation;
  }
  operation->record = std::move(record);
  queue_.push_back(operation);
  return operation;
}

UploadRecordWriter::Ticket UploadRecordWriter::queueRemoval(const Uuid& id, std::function<void()> after) {
  auto operation = std::make_shared<Operation>();
  operation->id = id;
  operation->after = std::move(after);
  MutexLock lock(mutex_);
  removed_.insert(id);
  queue_.push_back(operation);
  scheduleDrain();
  return operation;
}

void UploadRecordWriter::holdBackgroundWork(bool held) {
  MutexLock lock(mutex_);
  backgroundHeld_ = held;
  if (!held && drainWanted_) {
    drainWanted_ = false;
    scheduleDrain();
  }
}

void UploadRecordWriter::scheduleDrain() {
  if (backgroundHeld_) {
    drainWanted_ = true;
    return;
  }
  if (drainScheduled_) return;
  drainScheduled_ = true;
  TaskPool::shared().submit([this] {
    {
      MutexLock lock(mutex_);
      drainScheduled_ = false;
    }
    // Removals that other threads are finishing meanwhile are theirs to end and announce: waiting
    // for them here would hold a pool thread for as long as uploads keep finishing.
    carryOutQueued();
    announceIfChanged();
    if (hooks_.drainTaskEnded) hooks_.drainTaskEnded();
  });
}

template <class Done>
void UploadRecordWriter::carryOutUntil(Done done, Operation* own) {
  MutexLock lock(mutex_);
  if (done()) return;
  if (turnTaken_) {
    const auto waiter = std::make_shared<Waiter>();
    if (own) own->waiter = waiter;
    turnWaiters_.push_back(waiter);
    if (hooks_.parked) hooks_.parked();
    bool first = true;
    lock.wait(waiter->wake, [&]() QM_NO_THREAD_SAFETY_ANALYSIS {
      if (!waiter->woken && !first && hooks_.wokeForNothing) hooks_.wokeForNothing();
      first = false;
      return waiter->woken;
    });
    if (own) own->waiter.reset();
    if (!waiter->hasTurn) return;  // its own operation is in place
  }
  turnTaken_ = true;
  // The waiter of the operation carried out last, woken once the lock is free.
  std::shared_ptr<Waiter> toWake;
  while (!done() && !queue_.empty()) {
    const Ticket next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (toWake) std::exchange(toWake, nullptr)->wake.notify_one();
    if (hooks_.carryingOut) hooks_.carryingOut(*next);
    const bool changed = carryOut(*next);
    lock.lock();
    changed_ = changed_ || changed;
    if (!next->record) unfinishedRemovals_.push_back(next);
    next->queued = false;
    if (next->waiter) {
      toWake = std::move(next->waiter);
      toWake->woken = true;
    }
  }
  const std::shared_ptr<Waiter> nextHolder = passTurn();
  lock.unlock();
  // Both conditions outlive their waits through these references, so they are signalled unlocked.
  if (nextHolder) nextHolder->wake.notify_one();
  if (toWake) toWake->wake.notify_one();
}

std::shared_ptr<UploadRecordWriter::Waiter> UploadRecordWriter::passTurn() {
  while (!turnWaiters_.empty() && turnWaiters_.front()->woken) turnWaiters_.pop_front();
  if (turnWaiters_.empty()) {
    turnTaken_ = false;
    return nullptr;
  }
  std::shared_ptr<Waiter> next = std::move(turnWaiters_.front());
  turnWaiters_.pop_front();
  next->woken = true;
  next->hasTurn = true;
  return next;
}

void UploadRecordWriter::finishRemovals(const Operation* only) {
  std::deque<Ticket> finishing;
  {
    MutexLock lock(mutex_);
    if (only) {
      for (auto it = unfinishedRemovals_.begin(); it != unfinishedRemovals_.end(); ++it) {
        if (it->get() != only) continue;
        finishing.push_back(std::move(*it));
        unfinishedRemovals_.erase(it);
        break;
      }
    } else {
      finishing.swap(unfinishedRemovals_);
    }
    if (finishing.empty()) return;
    removalsFinishing_ += finishing.size();
  }
  for (const auto& removal : finishing) {
    UploadQueue::removeDataFile(removal->id);
    removal->replaced.reset();
    if (removal->after) removal->after();
    removal->outcome = Outcome::written;
  }
  {
    MutexLock lock(mutex_);
    removalsFinishing_ -= finishing.size();
    changed_ = true;
  }
  removalsFinished_.notify_all();
}

void UploadRecordWriter::announceIfChanged() {
  {
    MutexLock lock(mutex_);
    if (!changed_) return;
    changed_ = false;
  }
  UploadQueue::announceChange();
}

void UploadRecordWriter::closeLater(FileDescriptor file) {
  if (!file.valid()) return;
  MutexLock lock(mutex_);
  toClose_.push_back(std::move(file));
  // Closed in batches, with the removals that every finished upload queues anyway: a pool task per
  // save would cost more than the freeing it moves away.
  if (toClose_.size() >= kClosedInBatchesOf) scheduleDrain();
}

void UploadRecordWriter::carryOutQueued() {
  std::vector<FileDescriptor> closing;
  {
    MutexLock lock(mutex_);
    closing.swap(toClose_);
  }
  closing.clear();
  carryOutUntil([] { return false; }, nullptr);
  finishRemovals(nullptr);
}

void UploadRecordWriter::drain() {
  carryOutQueued();
  {
    // Removals finished by other threads meanwhile end before this returns.
    MutexLock lock(mutex_);
    lock.wait(removalsFinished_,
              [this]() QM_NO_THREAD_SAFETY_ANALYSIS { return unfinishedRemovals_.empty() && removalsFinishing_ == 0; });
  }
  announceIfChanged();
}

UploadRecordWriter::Outcome UploadRecordWriter::wait(const Ticket& ticket) {
  if (ticket->record && ticket->queued) {
    // Written while the operations before it are carried out; its turn then only renames it.
    MutexLock lock(ticket->preparing);
    if (!ticket->prepared && ticket->queued) ticket->prepared = UploadQueue::prepareSave(*ticket->record);
  }
  carryOutUntil([&ticket] { return !ticket->queued; }, ticket.get());
  if (!ticket->record && ticket->outcome == Outcome::pending) {
    finishRemovals(ticket.get());
    MutexLock lock(mutex_);
    lock.wait(removalsFinished_, [&ticket] { return ticket->outcome != Outcome::pending; });
  }
  announceIfChanged();
  closeLater(std::move(ticket->replaced));
  if (ticket->syncPending.exchange(false)) {
    if (const int error = UploadQueue::syncRecord(ticket->id)) {
      ticket->error = error;
      ticket->outcome = Outcome::failed;
    }
  }
  return ticket->outcome;
}

bool UploadRecordWriter::wasRemoved(const Uuid& id) const {
  MutexLock lock(mutex_);
  return removed_.contains(id);
}

void UploadRecordWriter::forget(const Uuid& id) {
  MutexLock lock(mutex_);
  removed_.erase(id);
}

}  // namespace qm::fs
