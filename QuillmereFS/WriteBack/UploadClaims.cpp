#include "QuillmereFS/WriteBack/UploadClaims.h"

#include "QuillmereFS/WriteBack/PosixIo.h"

namespace qm::fs {

UploadClaims& UploadClaims::shared() {
  // Never destroyed: uploads still finishing on pool threads at process exit may reach it.
  static UploadClaims& claims = *new UploadClaims;
  return claims;
}

bool UploadClaims::claim(const Uuid& id) {
  MutexLock lock(mutex_);
  return claimed_.insert(id).second;
}

void UploadClaims::release(const Uuid& id) {
  MutexLock lock(mutex_);
  claimed_.erase(id);
}

bool UploadClaims::isClaimed(const Uuid& id) const {
  MutexLock lock(mutex_);
  return claimed_.contains(id);
}

void UploadClaims::beginItem(const std::string& itemKey) {
  MutexLock lock(mutex_);
  items_[itemKey] = false;
}

void UploadClaims::setItemAttempting(const std::string& itemKey, bool attempting) {
  MutexLock lock(mutex_);
  const auto it = items_.find(itemKey);
  if (it != items_.end()) it->second = attempting;
  changed_.notify_all();
}

void UploadClaims::endItem(const std::string& itemKey) {
  MutexLock lock(mutex_);
  items_.erase(itemKey);
  changed_.notify_all();
}

void UploadClaims::awaitItem(const std::string& itemKey) {
  MutexLock lock(mutex_);
  lock.wait(changed_, [&]() QM_NO_THREAD_SAFETY_ANALYSIS {
    const auto it = items_.find(itemKey);
    return it == items_.end() || !it->second;
  });
  if (items_.contains(itemKey)) throwPosixError(EBUSY, "an earlier upload of this file is still waiting");
}

}  // namespace qm::fs
