#include "QuillmereFileProvider/RecentItemCache.h"

namespace qm {

std::string RecentItemCache::key(const Uuid& account, const std::string& remoteID) {
  return account.uuidString() + "/" + remoteID;
}

std::optional<CloudItem> RecentItemCache::item(const std::string& key) {
  const Date now = clock_->now();
  MutexLock lock(lock_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || now.secondsSince(it->second.at) >= kLifetime) return std::nullopt;
  return it->second.item;
}

void RecentItemCache::insert(const CloudItem& item, const std::string& key) {
  const Date now = clock_->now();
  MutexLock lock(lock_);
  entries_.insert_or_assign(key, Entry{item, now});
  if (entries_.size() <= kPruneAbove) return;
  std::erase_if(entries_, [&](const auto& entry) { return now.secondsSince(entry.second.at) >= kLifetime; });
}

void RecentItemCache::remove(const std::string& key) {
  MutexLock lock(lock_);
  entries_.erase(key);
}

std::size_t RecentItemCache::size() {
  MutexLock lock(lock_);
  return entries_.size();
}

}  // namespace qm
