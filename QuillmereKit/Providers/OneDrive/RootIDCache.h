#pragma once

#include <optional>
#include <string>

#include "Platform/Mutex.h"

namespace qm {

// The real item id of a OneDrive account's drive root, once it is known. The provider addresses the
// root by the pseudo id "root", but Graph names it by its real id as the parent of every top-level
// item, so the real id is looked up once and kept for the provider's life. The lock is held for the
// read or the store alone, never across a request.
class RootIDCache {
 public:
  std::optional<std::string> value() const QM_EXCLUDES(lock_);
  void store(std::string id) QM_EXCLUDES(lock_);

 private:
  mutable Mutex lock_;
  std::optional<std::string> value_ QM_GUARDED_BY(lock_);
};

}  // namespace qm
