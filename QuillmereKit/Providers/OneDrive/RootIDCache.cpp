#include "QuillmereKit/Providers/OneDrive/RootIDCache.h"

namespace qm {

std::optional<std::string> RootIDCache::value() const {
  std::lock_guard guard(lock_);
  return value_;
}

void RootIDCache::store(std::string id) {
  std::lock_guard guard(lock_);
  value_ = std::move(id);
}

}  // namespace qm
