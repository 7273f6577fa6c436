/*
 * Counts the kernel's lookups and the opens per inode under one mutex, and erases an entry once
 * both counts are zero. remember() and opened() raise the counts; forget() and released() lower
 * them and then let dropIfUnused() decide, so it does not matter whether the last forget or the
 * last release comes first. The content-changed note lives in the entry and vanishes with it.
 */
#include "Platform/FileSystem/InodeTable.h"

#include <algorithm>
#include <utility>

namespace fsk {

void InodeTable::setRoot(std::shared_ptr<Item> root) {
  qm::MutexLock lock(mutex_);
  entries_[kRootInode].item = std::move(root);
}

std::uint64_t InodeTable::remember(ItemID id, const std::shared_ptr<Item>& item, std::uint64_t count) {
  const std::uint64_t inode = inodeFor(id);
  qm::MutexLock lock(mutex_);
  Entry& entry = entries_[inode];
  // The first item stays for as long as the entry lives; a later lookup that brings another object
  // for the same id only adds to the count.
  if (!entry.item) entry.item = item;
  entry.lookups += count;
  return inode;
}

std::shared_ptr<Item> InodeTable::forget(std::uint64_t inode, std::uint64_t count) {
  std::shared_ptr<Item> dropped;
  qm::MutexLock lock(mutex_);
  auto it = entries_.find(inode);
  if (it == entries_.end()) return nullptr;
  // Clamped because the count is unsigned: forgetting 5 of 3 lookups leaves 0 instead of wrapping
  // round to a huge number.
  it->second.lookups -= std::min(count, it->second.lookups);
  dropIfUnused(it, &dropped);
  return dropped;
}

std::shared_ptr<Item> InodeTable::item(std::uint64_t inode) const {
  qm::MutexLock lock(mutex_);
  auto it = entries_.find(inode);
  return it == entries_.end() ? nullptr : it->second.item;
}

void InodeTable::opened(std::uint64_t inode, OpenModes modes) {
  qm::MutexLock lock(mutex_);
  Entry& entry = entries_[inode];
  ++entry.opens;
  if (modes.read) ++entry.readers;
  if (modes.write) ++entry.writers;
}

OpenModes InodeTable::released(std::uint64_t inode, OpenModes modes) {
  qm::MutexLock lock(mutex_);
  auto it = entries_.find(inode);
  if (it == entries_.end()) return {};
  Entry& entry = it->second;
  if (entry.opens > 0) --entry.opens;
  if (modes.read && entry.readers > 0) --entry.readers;
  if (modes.write && entry.writers > 0) --entry.writers;
  // With one reader and one writer open, releasing the writer leaves opens 1, readers 1 and
  // writers 0, so the answer is read alone.
  OpenModes remaining;
  if (entry.opens > 0) {
    remaining.read = entry.readers > 0;
    remaining.write = entry.writers > 0;
    // An open that asked for neither (O_PATH-like) still holds the item open.
    if (!remaining.any()) remaining.read = true;
  }
  // Comes after the last use of `entry`, which refers into the table and dangles once this erases
  // it.
  dropIfUnused(it, nullptr);
  return remaining;
}

void InodeTable::dropIfUnused(std::unordered_map<std::uint64_t, Entry>::iterator it, std::shared_ptr<Item>* dropped) {
  if (it->first == kRootInode || it->second.lookups > 0 || it->second.opens > 0) return;
  if (dropped) *dropped = std::move(it->second.item);
  entries_.erase(it);
}

bool InodeTable::noteContentChanged(std::uint64_t inode) {
  qm::MutexLock lock(mutex_);
  auto it = entries_.find(inode);
  if (it == entries_.end()) return false;
  it->second.contentChanged = true;
  return true;
}

bool InodeTable::takeContentChanged(std::uint64_t inode) {
  qm::MutexLock lock(mutex_);
  auto it = entries_.find(inode);
  // Reading and clearing happen under one lock, so of two opens that race here just one gets true.
  return it != entries_.end() && std::exchange(it->second.contentChanged, false);
}

std::uint64_t InodeTable::lookupCount(std::uint64_t inode) const {
  qm::MutexLock lock(mutex_);
  auto it = entries_.find(inode);
  return it == entries_.end() ? 0 : it->second.lookups;
}

std::uint32_t InodeTable::openCount(std::uint64_t inode) const {
  qm::MutexLock lock(mutex_);
  auto it = entries_.find(inode);
  return it == entries_.end() ? 0 : it->second.opens;
}

std::size_t InodeTable::size() const {
  qm::MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace fsk
