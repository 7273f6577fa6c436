#include "QuillmereFS/Tree/FolderPathIndex.h"

#include <algorithm>
#include <unordered_set>

#include "Platform/TextCase.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace qm::fs {
namespace {

const CloudItem* pathFolder(const Node& node) {
  const CloudItem* item = node.kind.item();
  return item && item->isFolder && ServiceDescriptor::of(item->provider).parentsNamedByPath && item->path ? item : nullptr;
}

}  // namespace

std::string FolderPathIndex::lowerPath(std::string_view path) { return unicodeLowercased(path); }

std::string FolderPathIndex::key(const Uuid& accountID, const std::string& lowerPath) {
  return accountID.uuidString() + "|" + lowerPath;
}

void FolderPathIndex::note(const NodePtr& node, const TreeLock::Held&) {
  const CloudItem* item = pathFolder(*node);
  if (!item) return;
  auto [filed, inserted] = filedPath_.try_emplace(node->id, *item->path);
  if (!inserted) {
    if (filed->second == *item->path) return;
    filed->second = *item->path;
  }
  byPath_[key(item->accountID, lowerPath(*item->path))].push_back(node);
}

std::vector<NodePtr> FolderPathIndex::nodes(const Uuid& accountID, const std::string& lowerPath,
                                          const TreeLock::Held&) {
  const auto it = byPath_.find(key(accountID, lowerPath));
  if (it == byPath_.end()) return {};
  std::vector<NodePtr> found;
  std::unordered_set<NodeID> seen;
  std::erase_if(it->second, [&](const std::weak_ptr<Node>& entry) {
    const NodePtr node = entry.lock();
    const CloudItem* item = node ? pathFolder(*node) : nullptr;
    const bool current = item && !node->removed && item->accountID == accountID &&
                         FolderPathIndex::lowerPath(*item->path) == lowerPath;
    if (!current) return true;
    // A node that left this path and came back is filed twice; keep one entry.
    if (!seen.insert(node->id).second) return true;
    found.push_back(node);
    return false;
  });
  if (it->second.empty()) byPath_.erase(it);
  return found;
}

std::size_t FolderPathIndex::entryCount(const TreeLock::Held&) const {
  std::size_t count = 0;
  for (const auto& [path, entries] : byPath_) count += entries.size();
  return count;
}

}  // namespace qm::fs
