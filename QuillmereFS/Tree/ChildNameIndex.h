#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "QuillmereFS/Tree/NameKey.h"
#include "QuillmereFS/Tree/Node.h"
#include "QuillmereFS/Tree/TreeLock.h"

namespace qm::fs {

// Finds a child of a large folder by name key without walking the folder's list: the position of
// every child, sorted by a 32-bit hash of the child's name key (8 bytes per child). A candidate is
// checked against the child's current name, so a hash shared by two keys costs one more key, never a
// wrong answer; among children with equal keys the first in list order wins, as in a walk.
//
// The index describes one version of one list: whoever edits the list or renames a listed child
// either tells the index (appended(), erased()) or builds it again. VolumeTree does that.
//
// Guarded by the tree lock (it reads the children's names).
class ChildNameIndex {
 public:
  // Indexes `children` as they are now.
  void build(const std::vector<NodePtr>& children, const TreeLock::Held&);
  // The first child in `children` (the list the index describes) whose name key is `key`, or null; a
  // child named `exactName` byte for byte wins over the others of that key.
  NodePtr find(const std::vector<NodePtr>& children, const NameKey& key, const TreeLock::Held&,
               std::string_view exactName = {}) const;
  // `children` gained one child, at its end.
  void appended(const std::vector<NodePtr>& children, const TreeLock::Held&);
  // The child at `position` left the list; the ones after it moved up by one.
  void erased(std::size_t position);

  // The same answer as find(), by walking the list: for short lists and lists that have no index.
  static NodePtr firstMatch(const std::vector<NodePtr>& children, const NameKey& key, const TreeLock::Held&,
                            std::string_view exactName = {});
  static std::uint32_t hash(const NameKey& key);

 private:
  struct Entry {
    std::uint32_t hash;
    std::uint32_t position;
  };
  static void sortByHash(std::vector<Entry>& entries);

  std::vector<Entry> entries_;  // ordered by hash, then position
};

}  // namespace qm::fs
