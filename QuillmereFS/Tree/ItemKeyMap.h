#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Platform/Uuid.h"
#include "QuillmereFS/Tree/Node.h"
#include "QuillmereFS/Tree/TreeLock.h"

namespace qm::fs {

// The tree's nodes by item key ("UUID|remoteID"): text to node, one node per key, a node under any
// number of keys.
//
// Nearly every node is entered under the key of its own item, and such an entry holds no copy of the
// key: it reads it from the node's item (or, once the node's item took another key, from the key its
// `kind` field kept, Node::KindField). Entries under any other key keep a copy. So a node's entry never
// moves when its item is replaced, whoever replaces it, and an item key is stored once per node.
//
// Guarded by the tree lock: entries read the nodes' `kind`.
class ItemKeyMap {
 public:
  ItemKeyMap() = default;
  ItemKeyMap(const ItemKeyMap&) = delete;
  ItemKeyMap& operator=(const ItemKeyMap&) = delete;

  // The node entered under `key`, or null.
  NodePtr find(std::string_view key, const TreeLock::Held&) const;
  // The node entered under the item's key, or null.
  NodePtr find(const CloudItem& item, const TreeLock::Held&) const;
  // Enters `node` (not null) under `key`, in place of the node entered there.
  void set(std::string_view key, const NodePtr& node, const TreeLock::Held&);
  // Enters `node`, an item node, under its item's key.
  void set(const NodePtr& node, const TreeLock::Held&);
  // Forgets the entry under `key`, if any.
  void erase(std::string_view key, const TreeLock::Held&);
  // Calls `visit` for every entry, in no particular order. `visit` must not change the map.
  void forEach(const std::function<void(const std::string& key, const NodePtr&)>& visit, const TreeLock::Held&) const;

 private:
  // A key taken apart: the account and the remote id when it starts with an account UUID in its
  // standard (upper-case) text form and "|", else no account and the whole text. Equal texts give equal
  // parts, and an item's own key gives the item's account and remote id.
  struct Parts {
    std::optional<Uuid> account;
    std::string_view rest;
    bool operator==(const Parts&) const = default;
  };
  struct Entry {
    NodePtr node;
    std::unique_ptr<const std::string> key;  // null: the node's own key (ownKey)
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Parts& parts) const;
    std::size_t operator()(const Entry& entry) const { return (*this)(partsOf(entry)); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const Parts& a, const Entry& b) const { return a == partsOf(b); }
    bool operator()(const Entry& a, const Parts& b) const { return partsOf(a) == b; }
    bool operator()(const Entry& a, const Entry& b) const { return partsOf(a) == partsOf(b); }
  };

  void set(const Parts& parts, std::string_view key, const NodePtr& node);

  static Parts split(std::string_view key);
  static Parts partsOf(const Entry& entry);
  // The key under which the node is entered without a copy: the one its kind kept, else its item's.
  static Parts ownKey(const Node& node);

  std::unordered_set<Entry, Hash, Equal> entries_;
};

}  // namespace qm::fs
