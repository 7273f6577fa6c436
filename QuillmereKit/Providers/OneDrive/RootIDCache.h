#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace qm {

// The real item id of a OneDrive account's drive root, once it is known. The provider addresses the
// root by the pseudo id "root", but Graph names it by its real id as the parent of every top-level
// item, so the real id is looked up once and kept for the provider's life. The lock is held for the
// read or the store alone, never across a request.
class RootIDCache {
 public:
  std::optional<std::string> value() const;
  void store(std::string id);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> value_;
};

}  // namespace qm
