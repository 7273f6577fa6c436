#include "QuillmereFS/WriteBack/StagingFile.h"

#include <cerrno>

#include "Platform/FileIO.h"
#include "QuillmereFS/WriteBack/UploadClaims.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace qm::fs {

std::shared_ptr<StagingFile> StagingFile::create(std::shared_ptr<PosixIo> io) {
  Uuid id = Uuid::random();
  while (!UploadClaims::shared().claim(id)) id = Uuid::random();
  try {
    createDirectories(UploadQueue::directory(), 0700);
  } catch (const std::exception&) {
    // The creation below fails and says why.
  }
  const int fd = io->createExclusive(UploadQueue::dataURL(id));
  if (fd < 0) {
    const int error = errno;
    UploadClaims::shared().release(id);
    throwPosixError(error, "cannot create the staging file");
  }
  return std::shared_ptr<StagingFile>(new StagingFile(id, fd, std::move(io)));
}

std::shared_ptr<StagingFile> StagingFile::resume(const Uuid& id, std::shared_ptr<PosixIo> io) {
  return std::shared_ptr<StagingFile>(new StagingFile(id, -1, std::move(io)));
}

int StagingFile::fd() const {
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
  int error = 0;
  int fd = -1;
  {
    MutexLock lock(opening_);
    fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) {
      fd = io_->openExisting(UploadQueue::dataURL(id_));
      error = errno;
      if (fd >= 0) fd_.store(fd, std::memory_order_release);
    }
  }
  if (fd < 0) errno = error;
  return fd;
}

void StagingFile::finish() {
  if (handedOver_) return;
  finished_ = true;
  if (!removalQueued_) removalQueued_ = queueRemoval();
}

void StagingFile::discard() {
  finish();
  stop_.request_stop();
}

void StagingFile::handOver() {
  handedOver_ = true;
  stop_.request_stop();
}

UploadRecordWriter::Ticket StagingFile::removal() const {
  MutexLock lock(removalMutex_);
  return removal_;
}

bool StagingFile::queueRemoval() {
  const Uuid id = id_;
  try {
    // The claim stays until both files are gone, so no sweep meanwhile resumes a finished upload.
    auto removal = UploadRecordWriter::shared().queueRemoval(id, [id] { UploadClaims::shared().release(id); });
    MutexLock lock(removalMutex_);
    removal_ = std::move(removal);
    return true;
  } catch (...) {
    return false;  // out of memory: the release tries again
  }
}

StagingFile::~StagingFile() {
  if (const int fd = fd_.load(); fd >= 0) io_->close(fd);
  if (handedOver_) return;
  if (!finished_) {
    // The process (or this volume) ends with the staging unfinished: a later sweep resumes it.
    UploadClaims::shared().release(id_);
    return;
  }
  if (!removalQueued_ && !queueRemoval()) {
    // Still out of memory: the record stays and a later sweep resumes it; nothing is lost.
    UploadClaims::shared().release(id_);
    return;
  }
  // Saves of the record are queued only for a staging its node still holds, so none can follow now.
  UploadRecordWriter::shared().forget(id_);
}

}  // namespace qm::fs
