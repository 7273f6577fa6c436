#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "Platform/FileSystem/Item.h"
#include "Platform/FileSystem/ItemID.h"
#include "Platform/FileSystem/OpenModes.h"
#include "Platform/Mutex.h"

namespace fsk {

// The kernel's view of a volume's items: inode number -> item, with the kernel's lookup count and
// the opens per inode. The inode number is the item id, except that the root directory is inode 1.
//
// An inode is known while the kernel holds a lookup reference to it (or it is open); when the last
// reference is forgotten it is dropped, and a later lookup adds it again under the same number.
// The root is never dropped. A leaf lock: nothing is called while it is held.
class InodeTable {
 public:
  static constexpr std::uint64_t kRootInode = 1;

  // The inode of an item id; the parent of the root (id 1) is shown as the root itself.
  static std::uint64_t inodeFor(ItemID id) {
    return id == kRootDirectoryItemID || id == kParentOfRootItemID ? kRootInode : id;
  }

  void setRoot(std::shared_ptr<Item> root);

  // Adds `count` lookup references to the item's inode (adding the inode when new); returns it.
  std::uint64_t remember(ItemID id, const std::shared_ptr<Item>& item, std::uint64_t count = 1);
  // Drops `count` references; returns the item when its inode left the table.
  std::shared_ptr<Item> forget(std::uint64_t inode, std::uint64_t count);

  // The item of a known inode, or null.
  std::shared_ptr<Item> item(std::uint64_t inode) const;

  // Counts an open of the inode (which must be known).
  void opened(std::uint64_t inode, OpenModes modes);
  // Ends an open counted by `opened`; returns the modes the remaining opens of the inode still hold
  // (none: that was the last close).
  OpenModes released(std::uint64_t inode, OpenModes modes);

  // Notes that the content of a known inode changed, so that the kernel's cached pages of it are
  // not kept at its next open; returns false (and notes nothing) for an unknown inode.
  bool noteContentChanged(std::uint64_t inode);
  // Whether the content changed since the inode's last open asked this; clears the note.
  bool takeContentChanged(std::uint64_t inode);

  std::uint64_t lookupCount(std::uint64_t inode) const;
  std::uint32_t openCount(std::uint64_t inode) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<Item> item;
    std::uint64_t lookups = 0;
    std::uint32_t readers = 0;
    std::uint32_t writers = 0;
    std::uint32_t opens = 0;
    bool contentChanged = false;
  };
  void dropIfUnused(std::unordered_map<std::uint64_t, Entry>::iterator it, std::shared_ptr<Item>* dropped)
      QM_REQUIRES(mutex_);

  mutable qm::Mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_ QM_GUARDED_BY(mutex_);
};

}  // namespace fsk
