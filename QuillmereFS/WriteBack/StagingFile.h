#pragma once

#include <atomic>
#include <memory>
#include <stop_token>

#include "Platform/Mutex.h"
#include "Platform/Uuid.h"
#include "QuillmereFS/WriteBack/PosixIo.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"

namespace qm::fs {

// The files of one upload record: the data file "<ID>.data" in the uploads folder, holding a file's
// whole staged content from offset 0, and the record beside it as far as this process knows it. What
// the upload is doing is the node's FileUpload; this is the handle on disk, shared by the node and by
// every operation in flight on it, which keep its descriptor open until the last one lets go.
//
// The id is claimed in UploadClaims before the data file exists and until it is gone (or, unfinished,
// until the release), so no start-up sweep of this process takes the file for a left-over.
//
// finish() ends the staging: the removal of the record and the data file is queued at once. Released
// unfinished (the volume goes away), both stay for a later resumption.
//
// finish() and discard() are called under the tree lock; they only queue. The descriptor is used
// outside it, only while a reference is held.
class StagingFile {
 public:
  // Claims a fresh id and creates its data file exclusively. Throws std::system_error with the
  // creation's errno.
  static std::shared_ptr<StagingFile> create(std::shared_ptr<PosixIo> io);
  // The staging of a record left by an earlier process, over its data file as it is. The caller holds
  // the id's claim, which passes to the staging. The file is opened on first use, so this does no
  // I/O (it runs under the tree lock) and records never touched hold no descriptor.
  static std::shared_ptr<StagingFile> resume(const Uuid& id, std::shared_ptr<PosixIo> io);

  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  const Uuid& id() const { return id_; }
  // The open data file; -1 with errno set when a resumed data file cannot be opened (the next call
  // tries again).
  int fd() const;
  PosixIo& io() const { return *io_; }

  // The staging is over: queues the removal of the record and the data file now, behind every save
  // queued before (a save queued after it is dropped), and lets go of the claim once both are gone.
  // The descriptor stays usable for those still holding the staging. Called again, it does nothing.
  void finish();
  // Finishes and cancels an upload attempt of it in flight through stopToken(): nothing of a file
  // unlinked while open may reach the service, while its open handles go on using the descriptor.
  void discard();
  // The staging is over, but its record lives on as other work of this process (the deletion of a file
  // an attempt may have made): nothing is removed, the id's claim passes to that work, and an upload
  // attempt in flight stops. finish() does nothing afterwards.
  void handOver();
  // The removal that finish() queued; null before.
  UploadRecordWriter::Ticket removal() const;
  // Requested once the staging is discarded: an upload attempt runs under it.
  std::stop_token stopToken() const { return stop_.get_token(); }

  // A save of the record has reached the disk at least once, so a missing record now means the host
  // application deleted it (a cancel), not that it was never written. Set outside the tree lock.
  std::atomic<bool> recordWritten{false};

 private:
  StagingFile(Uuid id, int fd, std::shared_ptr<PosixIo> io) : id_(id), fd_(fd), io_(std::move(io)) {}
  // Queues the removal; false when it could not be queued (out of memory).
  bool queueRemoval();

  const Uuid id_;
  mutable std::atomic<int> fd_;  // -1 until a resumed data file is opened
  mutable Mutex opening_;       // one open of a resumed data file at a time
  const std::shared_ptr<PosixIo> io_;
  bool finished_ = false;
  bool handedOver_ = false;
  bool removalQueued_ = false;
  mutable Mutex removalMutex_;
  UploadRecordWriter::Ticket removal_ QM_GUARDED_BY(removalMutex_);
  std::stop_source stop_;
};

}  // namespace qm::fs
