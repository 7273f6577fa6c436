#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "Platform/Mutex.h"
#include "Platform/Uuid.h"
#include "QuillmereFS/WriteBack/PosixIo.h"
#include "QuillmereKit/State/PendingUpload.h"

namespace qm::fs {

// The data file of one upload record: "<ID>.data" in the uploads folder, holding a file's whole
// staged content from offset 0. Shared by its node and by every operation in flight on it; the last
// holder closes the descriptor and, when the staging is over (`finished`), has the record and the
// data file removed. Released unfinished (the volume goes away), both stay for a later resumption.
//
// The id is claimed in UploadClaims before the data file exists and until it is gone (or, unfinished,
// until the release), so no start-up sweep of this process takes the file for a left-over.
//
// A staging whose file was unlinked while open is discarded: its record and data file go at once (so
// nothing of it is ever uploaded, not even by a later session after a crash), while the descriptor
// stays open for the file's open handles until the last holder lets go.
//
// `state`, `finished`, `lastTarget` and `writesInFlight` are guarded by the tree lock, and so is
// discard(); the descriptor is used outside it, only while a reference is held.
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

  // Finishes the staging and queues the removal of its record and data file now; the descriptor stays
  // usable. An upload attempt of it in flight is cancelled through stopToken().
  void discard();
  // Requested once the staging is discarded: an upload attempt runs under it.
  std::stop_token stopToken() const { return stop_.get_token(); }

  // The state the record carries at its next save.
  PendingUpload::State state = PendingUpload::State::writing();
  // The staging is over: the last release removes the record and the data file.
  bool finished = false;
  // The target of the last record built: kept when a new file's folder node is gone, so the upload
  // still goes where it was going instead of into the account's root.
  std::optional<PendingUpload::Target> lastTarget;
  // Writes and resizes counted but not yet carried out; no attempt begins while there are any.
  std::uint32_t writesInFlight = 0;
  // A save of the record has reached the disk at least once, so a missing record now means the host
  // application deleted it (a cancel), not that it was never written. Set outside the tree lock.
  std::atomic<bool> recordWritten{false};
  // An earlier attempt may have created this new file on the service without learning so (a process
  // ended or a reply was lost): the same bytes under the same name there are taken for this upload.
  // Set before the staging is installed, never changed after.
  bool mayBeOnService = false;
  // The record was left by an earlier process. Set before the staging is installed, never changed after.
  bool fromEarlierSession = false;

 private:
  StagingFile(Uuid id, int fd, std::shared_ptr<PosixIo> io) : id_(id), fd_(fd), io_(std::move(io)) {}

  const Uuid id_;
  mutable std::atomic<int> fd_;  // -1 until a resumed data file is opened
  mutable Mutex opening_;       // one open of a resumed data file at a time
  const std::shared_ptr<PosixIo> io_;
  bool discarded_ = false;
  std::stop_source stop_;
};

}  // namespace qm::fs
