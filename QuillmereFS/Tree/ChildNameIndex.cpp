#include "QuillmereFS/Tree/ChildNameIndex.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace qm::fs {
namespace {

// FNV-1a over the bytes, folded to 32 bits.
template <class Byte>
std::uint32_t fnv1a(std::string_view bytes, Byte byte) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(byte(c));
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The hash of NameKey(name), without making the key when the name is plain ASCII (its key is then
// its ASCII lower-casing): building an index of a large folder costs no allocation per child.
std::uint32_t hashOfName(const std::string& name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return ChildNameIndex::hash(NameKey(name));
  return fnv1a(name, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

}  // namespace

std::uint32_t ChildNameIndex::hash(const NameKey& key) {
  return fnv1a(key.bytes(), [](char c) { return c; });
}

void ChildNameIndex::build(const std::vector<NodePtr>& children, const TreeLock::Held& held) {
  held.lock().assertHeld();
  if (children.size() > UINT32_MAX) throw std::length_error("too many children to index");
  entries_.clear();
  entries_.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    entries_.push_back(Entry{hashOfName(children[i]->name), static_cast<std::uint32_t>(i)});
  }
  sortByHash(entries_);
}

void ChildNameIndex::sortByHash(std::vector<Entry>& entries) {
  // A stable radix sort, 11 bits a pass: the entries come in position order and keep it within each
  // hash.
  std::vector<Entry> sorted(entries.size());
  for (unsigned shift = 0; shift < 32; shift += 11) {
    std::array<std::size_t, 2049> starts{};
    for (const Entry& e : entries) ++starts[((e.hash >> shift) & 0x7FF) + 1];
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    for (const Entry& e : entries) sorted[starts[(e.hash >> shift) & 0x7FF]++] = e;
    entries.swap(sorted);
  }
}

NodePtr ChildNameIndex::find(const std::vector<NodePtr>& children, const NameKey& key, const TreeLock::Held& held,
                             std::string_view exactName) const {
  held.lock().assertHeld();
  const std::uint32_t wanted = hash(key);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), wanted,
                             [](const Entry& e, std::uint32_t h) { return e.hash < h; });
  // Entries of one hash are in list order, so the first match is the first in the list.
  NodePtr first;
  for (; it != entries_.end() && it->hash == wanted; ++it) {
    const NodePtr& child = children.at(it->position);
    if (child->name == exactName) return child;
    if (!first && NameKey(child->name) == key) {
      first = child;
      if (exactName.empty()) break;
    }
  }
  return first;
}

void ChildNameIndex::appended(const std::vector<NodePtr>& children, const TreeLock::Held& held) {
  held.lock().assertHeld();
  if (children.empty() || children.size() > UINT32_MAX) throw std::length_error("no child to index");
  const std::uint32_t h = hashOfName(children.back()->name);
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

NodePtr ChildNameIndex::firstMatch(const std::vector<NodePtr>& children, const NameKey& key, const TreeLock::Held& held,
                                   std::string_view exactName) {
  held.lock().assertHeld();
  NodePtr first;
  for (const NodePtr& child : children) {
    if (child->name == exactName) return child;
    if (!first && NameKey(child->name) == key) {
      first = child;
      if (exactName.empty()) break;
    }
  }
  return first;
}

}  // namespace qm::fs
