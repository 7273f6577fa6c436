#include "QuillmereFS/Tree/ChildNameIndex.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace qm::fs {
std::uint32_t ChildNameIndex::hash(const NameKey& key) {
  const std::uint64_t full = std::hash<NameKey>()(key);
  return static_cast<std::uint32_t>(full ^ (full >> 32));
}

void ChildNameIndex::build(const std::vector<NodePtr>& children, const TreeLock::Held& held) {
  held.lock().assertHeld();
  if (children.size() > UINT32_MAX) throw std::length_error("too many children to index");
  entries_.clear();
  entries_.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    entries_.push_back(Entry{hash(NameKey(children[i]->name)), static_cast<std::uint32_t>(i)});
  }
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
  });
}

NodePtr ChildNameIndex::find(const std::vector<NodePtr>& children, const NameKey& key,
                             const TreeLock::Held& held) const {
  held.lock().assertHeld();
  const std::uint32_t wanted = hash(key);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), wanted,
                             [](const Entry& e, std::uint32_t h) { return e.hash < h; });
  for (; it != entries_.end() && it->hash == wanted; ++it) {
    const NodePtr& child = children.at(it->position);
    if (NameKey(child->name) == key) return child;
  }
  return nullptr;
}

void ChildNameIndex::appended(const std::vector<NodePtr>& children, const TreeLock::Held& held) {
  held.lock().assertHeld();
  if (children.empty() || children.size() > UINT32_MAX) throw std::length_error("no child to index");
  const std::uint32_t h = hash(NameKey(children.back()->name));
  // The newest child has the highest position: it goes after every entry of its hash.
  const auto at = std::upper_bound(entries_.begin(), entries_.end(), h,
                                   [](std::uint32_t value, const Entry& e) { return value < e.hash; });
  entries_.insert(at, Entry{h, static_cast<std::uint32_t>(children.size() - 1)});
}

void ChildNameIndex::erased(std::size_t position) {
  std::erase_if(entries_, [position](const Entry& e) { return e.position == position; });
  for (Entry& e : entries_) {
    if (e.position > position) --e.position;
  }
}

NodePtr ChildNameIndex::firstMatch(const std::vector<NodePtr>& children, const NameKey& key,
                                   const TreeLock::Held& held) {
  held.lock().assertHeld();
  for (const NodePtr& child : children) {
    if (NameKey(child->name) == key) return child;
  }
  return nullptr;
}

}  // namespace qm::fs
