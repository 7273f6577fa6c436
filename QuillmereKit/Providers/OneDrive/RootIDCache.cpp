#include "QuillmereKit/Providers/OneDrive/RootIDCache.h"

namespace qm {

std::optional<std::string> RootIDCache::value() const {
  MutexLock guard(lock_);
  return value_;
}

void RootIDCache::store(std::string id) {
  MutexLock guard(lock_);
  value_ = std::move(id);
}

}  // namespace qm
