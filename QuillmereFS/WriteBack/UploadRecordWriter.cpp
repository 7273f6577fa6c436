#include "QuillmereFS/WriteBack/UploadRecordWriter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>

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

void UploadRecordWriter::scheduleDrain() {
  if (drainScheduled_) return;
  drainScheduled_ = true;
  TaskPool::shared().submit([this] {
    {
      MutexLock lock(mutex_);
      drainScheduled_ = false;
    }
    drain();
  });
}

template <class Done>
bool UploadRecordWriter::carryOutNext(Done done) {
  Ticket next;
  {
    MutexLock lock(mutex_);
    lock.wait(progressed_, [&]() QM_NO_THREAD_SAFETY_ANALYSIS { return done() || !turnTaken_; });
    if (done() || queue_.empty()) return false;
    turnTaken_ = true;
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  const bool changed = carryOut(*next);
  {
    MutexLock lock(mutex_);
    turnTaken_ = false;
    changed_ = changed_ || changed;
    if (!next->record) unfinishedRemovals_.push_back(next);
    next->queued = false;
  }
  progressed_.notify_all();
  return true;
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
  progressed_.notify_all();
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

void UploadRecordWriter::drain() {
  std::vector<FileDescriptor> closing;
  {
    MutexLock lock(mutex_);
    closing.swap(toClose_);
  }
  closing.clear();
  while (carryOutNext([] { return false; })) {
  }
  finishRemovals(nullptr);
  {
    // Removals finished by other threads meanwhile end before this returns.
    MutexLock lock(mutex_);
    lock.wait(progressed_,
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
  while (carryOutNext([&ticket] { return !ticket->queued; })) {
  }
  if (!ticket->record && ticket->outcome == Outcome::pending) {
    finishRemovals(ticket.get());
    MutexLock lock(mutex_);
    lock.wait(progressed_, [&ticket] { return ticket->outcome != Outcome::pending; });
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
