#pragma once

#include <map>
#include <string>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Model/CloudItem.h"

namespace qm {

// Dropbox names an item's parent by path, so the front end remembers, per account, the remote id of
// every Dropbox path it has seen (lower-cased), in "dropbox-paths.json" of the shared data folder.
// Thread-safe; the file is written under the index's own lock.
class DropboxPathIndex {
 public:
  static constexpr std::string_view fileName = "dropbox-paths.json";
  using PathMap = std::map<std::string, std::string>;

  // Loads the file; a missing or undecodable file gives an empty index.
  DropboxPathIndex();

  // Remembers an item that has a path, of a service that names parents by path (others are ignored).
  void record(const CloudItem& item);
  std::optional<std::string> lookup(const Uuid& account, std::string_view path) const;
  // Forgets the path and everything below it; returns the forgotten remote ids.
  std::vector<std::string> removeSubtree(const Uuid& account, std::string_view path);
  // Forgets a whole account.
  void removeAccount(const Uuid& account);
  // Writes the file when something changed since the last write.
  void save();

  bool isDirty() const;
  // The remote id's recorded paths (for telling a moved item from a deleted one).
  bool containsID(const Uuid& account, const std::string& remoteID) const;

 private:
  mutable Mutex lock_;
  std::map<Uuid, PathMap> map_ QM_GUARDED_BY(lock_);
  bool dirty_ QM_GUARDED_BY(lock_) = false;
};

}  // namespace qm
