#include "QuillmereFS/Tree/ItemKeyMap.h"

#include <algorithm>

namespace qm::fs {

ItemKeyMap::Parts ItemKeyMap::split(std::string_view key) {
  constexpr std::size_t kUuidLength = 36;
  if (key.size() > kUuidLength && key[kUuidLength] == '|') {
    const std::string_view head = key.substr(0, kUuidLength);
    // Item keys carry the upper-case form only; a lower-case one is some other text.
    const bool upperCase = std::none_of(head.begin(), head.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (upperCase) {
      if (auto account = Uuid::parse(head)) return Parts{*account, key.substr(kUuidLength + 1)};
    }
  }
  return Parts{std::nullopt, key};
}

ItemKeyMap::Parts ItemKeyMap::ownKey(const Node& node) {
  if (node.kind.earlierKey_) return split(*node.kind.earlierKey_);
  const CloudItem* item = node.kind.item();
  return Parts{item->accountID, item->remoteID};
}

ItemKeyMap::Parts ItemKeyMap::partsOf(const Entry& entry) {
  return entry.key ? split(*entry.key) : ownKey(*entry.node);
}

std::size_t ItemKeyMap::Hash::operator()(const Parts& parts) const {
  const std::size_t rest = std::hash<std::string_view>()(parts.rest);
  if (!parts.account) return rest;
  return rest ^ (std::hash<Uuid>()(*parts.account) * 0x9E3779B97F4A7C15ULL + 1);
}

NodePtr ItemKeyMap::find(std::string_view key, const TreeLock::Held&) const {
  const auto it = entries_.find(split(key));
  return it == entries_.end() ? nullptr : it->node;
}

NodePtr ItemKeyMap::find(const CloudItem& item, const TreeLock::Held&) const {
  const auto it = entries_.find(Parts{item.accountID, item.remoteID});
  return it == entries_.end() ? nullptr : it->node;
}

void ItemKeyMap::set(std::string_view key, const NodePtr& node, const TreeLock::Held&) { set(split(key), key, node); }

void ItemKeyMap::set(const NodePtr& node, const TreeLock::Held&) {
  // Mostly a node just made, under a key that is free: one probe.
  if (!node->kind.earlierKey_) {
    const auto [it, inserted] = entries_.insert(Entry{node, nullptr});
    if (inserted || it->node == node) return;
  }
  const CloudItem& item = *node->kind.item();
  set(Parts{item.accountID, item.remoteID}, {}, node);
}

void ItemKeyMap::set(const Parts& parts, std::string_view key, const NodePtr& node) {
  if (const auto it = entries_.find(parts); it != entries_.end()) {
    if (it->node == node) return;
    entries_.erase(it);
  }
  const CloudItem* item = node->kind.item();
  if (!item || parts != Parts{item->accountID, item->remoteID}) {
    entries_.insert(Entry{node, std::make_unique<const std::string>(key)});
    return;
  }
  // The node's own key becomes its current item's: an entry that read the key the node's kind kept now
  // keeps that key itself.
  if (auto& earlier = node->kind.earlierKey_) {
    const auto it = entries_.find(split(*earlier));
    if (it != entries_.end() && it->node == node && !it->key) {
      auto handle = entries_.extract(it);
      handle.value().key = std::move(earlier);
      entries_.insert(std::move(handle));
    }
    earlier.reset();
  }
  entries_.insert(Entry{node, nullptr});
}

void ItemKeyMap::erase(std::string_view key, const TreeLock::Held&) {
  if (const auto it = entries_.find(split(key)); it != entries_.end()) entries_.erase(it);
}

void ItemKeyMap::forEach(const std::function<void(const std::string&, const NodePtr&)>& visit,
                         const TreeLock::Held&) const {
  std::string own;
  for (const Entry& entry : entries_) {
    if (entry.key) {
      visit(*entry.key, entry.node);
      continue;
    }
    const Parts parts = ownKey(*entry.node);
    own = parts.account ? parts.account->uuidString() + "|" : std::string();
    own += parts.rest;
    visit(own, entry.node);
  }
}

}  // namespace qm::fs
