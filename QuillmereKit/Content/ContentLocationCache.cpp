/*
 * Hands out download links from a table kept in step with a recency list, one list node per entry,
 * both under one mutex. A lookup returns a usable link, joins a pending resolution or starts one.
 * The task stores its link and clears the pending mark before waiters get the result; a failure
 * only clears the mark.
 */
#include "QuillmereKit/Content/ContentLocationCache.h"

#include <utility>

namespace qm {

std::shared_ptr<ContentLocationCache> ContentLocationCache::create(std::shared_ptr<Clock> clock,
                                                                   std::size_t maxEntries) {
  return std::shared_ptr<ContentLocationCache>(new ContentLocationCache(std::move(clock), maxEntries));
}

ContentLocationCache::ContentLocationCache(std::shared_ptr<Clock> clock, std::size_t maxEntries)
    : clock_(std::move(clock)), maxEntries_(maxEntries) {}

ContentLocation ContentLocationCache::location(const std::string& remoteID, Resolver resolve) {
  TaskHandle<ContentLocation> task;
  {
    MutexLock lock(mutex_);
    if (const auto it = entries_.find(remoteID); it != entries_.end() && it->second.location.isUsable(clock_->now())) {
      touchLocked(it->second);
      return it->second.location;
    }
    if (const auto it = pending_.find(remoteID); it != pending_.end()) {
      task = it->second;
    } else {
      // The resolution records its own result, so it lands in the table even when every caller
      // waiting for it has gone away, and before any waiter wakes up.
      task = runTask([weak = weak_from_this(), remoteID, resolve = std::move(resolve)]() -> ContentLocation {
        try {
          ContentLocation location = resolve();
          // The task holds the cache weakly: if the cache is gone by now, the link still reaches
          // the waiters and just isn't stored.
          if (const auto self = weak.lock()) {
            MutexLock lock(self->mutex_);
            // Storing and unmarking under one lock leaves no moment when a caller finds neither
            // and resolves again.
            self->storeLocked(remoteID, location);
            self->pending_.erase(remoteID);
          }
          return location;
        } catch (...) {
          if (const auto self = weak.lock()) {
            MutexLock lock(self->mutex_);
            self->pending_.erase(remoteID);
          }
          throw;
        }
      });
      // The lock has been held since before the task started, so even a resolution that ends at
      // once cannot erase its mark before it is added.
      pending_.emplace(remoteID, task);
    }
  }
  // Waits without the lock, which the task needs to record its result.
  return task.value();
}

void ContentLocationCache::removeLocation(const std::string& remoteID) {
  MutexLock lock(mutex_);
  if (const auto it = entries_.find(remoteID); it != entries_.end()) {
    recency_.erase(it->second.recency);
    entries_.erase(it);
  }
}

void ContentLocationCache::removeLocation(const std::string& remoteID, const ContentLocation& failed) {
  MutexLock lock(mutex_);
  if (const auto it = entries_.find(remoteID); it != entries_.end() && it->second.location == failed) {
    recency_.erase(it->second.recency);
    entries_.erase(it);
  }
}

std::size_t ContentLocationCache::count() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void ContentLocationCache::storeLocked(const std::string& remoteID, const ContentLocation& location) {
  if (const auto it = entries_.find(remoteID); it != entries_.end()) {
    it->second.location = location;
    touchLocked(it->second);
  } else {
    // The node goes in first, so that begin() is this entry's own position.
    recency_.push_front(remoteID);
    entries_.emplace(remoteID, Entry{location, recency_.begin()});
  }
  // A small maxEntries takes effect only here: with 10, the table may reach 512 links, and the
  // 513th cuts it to 10 at most.
  if (entries_.size() > kPruneThreshold) pruneLocked();
}

void ContentLocationCache::pruneLocked() {
  const Date now = clock_->now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.location.isUsable(now)) {
      ++it;
    } else {
      recency_.erase(it->second.recency);
      it = entries_.erase(it);
    }
  }
  // Links that never expire are never stale; past the bound the least recently used ones go.
  while (entries_.size() > maxEntries_) {
    // The key refers to the list's last node, so the table entry must go before the node does.
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
}

void ContentLocationCache::touchLocked(Entry& entry) {
  // Splicing moves the node itself, so the iterator stored in the entry stays valid.
  recency_.splice(recency_.begin(), recency_, entry.recency);
}

}  // namespace qm
