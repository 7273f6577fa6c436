#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Uuid.h"
#include "QuillmereFS/Tree/Node.h"
#include "QuillmereFS/Tree/TreeLock.h"

namespace qm::fs {

// Folder nodes of the services that name parents by path (ServiceDescriptor::parentsNamedByPath), by
// account and lower-cased path, for the changes that name their folder by path: a lookup costs the few nodes filed under that path, never a scan of every node of the tree.
//
// The tree files a node whenever it lists, adopts or moves it (note()); a node whose path did not
// change since it was last filed costs one string comparison, and files are not filed at all. Entries
// are checked against the node's current item on lookup, so an entry left behind by a rename, a move
// or a removal is dropped then and never returned. Several nodes may share a path (a folder deleted
// and created again keeps its old node).
//
// Guarded by the tree lock.
class FolderPathIndex {
 public:
  // Files `node` under its item's current path; nothing for nodes that are not folders with a path of
  // such a service.
  void note(const NodePtr& node, const TreeLock::Held&);
  // The folder nodes of the account, not removed, whose item's path in lower case (lowerPath()) is
  // `lowerPath`.
  std::vector<NodePtr> nodes(const Uuid& accountID, const std::string& lowerPath, const TreeLock::Held&);

  // The one lower-case form paths are compared in (full Unicode lower-casing, then NFC).
  static std::string lowerPath(std::string_view path);

  std::size_t entryCount(const TreeLock::Held&) const;

 private:
  static std::string key(const Uuid& accountID, const std::string& lowerPath);

  std::unordered_map<std::string, std::vector<std::weak_ptr<Node>>> byPath_;
  // The path (as the service wrote it) each node was last filed under.
  std::unordered_map<NodeID, std::string> filedPath_;
};

}  // namespace qm::fs
