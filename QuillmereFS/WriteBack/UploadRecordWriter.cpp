#include "QuillmereFS/WriteBack/UploadRecordWriter.h"

#include <sys/stat.h>

#include <atomic>
#include <optional>

#include "Platform/Task.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace qm::fs {

namespace {

bool recordExists(const Uuid& id) {
  struct stat info {};
  return ::lstat(UploadQueue::recordURL(id).c_str(), &info) == 0;
}

void carryOut(UploadRecordWriter::Operation& operation) {
  using Outcome = UploadRecordWriter::Outcome;
  if (!operation.record) {
    UploadQueue::remove(operation.id);
    if (operation.after) operation.after();
    operation.outcome = Outcome::written;
    return;
  }
  if (operation.onlyIfPresent && !recordExists(operation.id)) {
    operation.outcome = Outcome::dropped;
    return;
  }
  operation.error = UploadQueue::trySave(*operation.record, UploadQueue::Sync::later);
  if (operation.error == 0 && UploadQueue::survivesMachineCrash(operation.record->state)) operation.syncPending = true;
  operation.outcome = operation.error == 0 ? Outcome::written : Outcome::failed;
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

void UploadRecordWriter::drain() {
  MutexLock writing(writing_);
  while (true) {
    Ticket next;
    {
      MutexLock lock(mutex_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    carryOut(*next);
  }
}

UploadRecordWriter::Outcome UploadRecordWriter::wait(const Ticket& ticket) {
  if (ticket->outcome == Outcome::pending) drain();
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
