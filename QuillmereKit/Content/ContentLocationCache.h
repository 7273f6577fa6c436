#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "Platform/Clock.h"
#include "Platform/Mutex.h"
#include "Platform/Task.h"
#include "Platform/ThreadSafety.h"
#include "QuillmereKit/Content/ContentLocation.h"

namespace qm {

// One provider's cache of resolved download links, keyed by the item's content key
// (CloudItem::contentKey): a link may serve only the version of the file it was issued for, so new
// content always gets a link of its own. Resolving a link may cost a request to the service, so links
// are reused while they stay usable, and concurrent readers of one version share a single resolution.
//
// A resolution runs in a task of its own on the shared task pool: cancelling a caller neither stops
// it nor ends that caller's wait early, and its result is stored for later callers either way.
//
// The table is bounded twice: once it holds more than kPruneThreshold links, each store drops every
// stale link; beyond `maxEntries` (links that never expire are never stale) the least recently used
// links are dropped.
class ContentLocationCache : public std::enable_shared_from_this<ContentLocationCache> {
 public:
  using Resolver = std::function<ContentLocation()>;

  static constexpr std::size_t kPruneThreshold = 512;
  static constexpr std::size_t kMaxEntries = 4096;

  static std::shared_ptr<ContentLocationCache> create(std::shared_ptr<Clock> clock = Clock::system(),
                                                      std::size_t maxEntries = kMaxEntries);

  ContentLocationCache(const ContentLocationCache&) = delete;
  ContentLocationCache& operator=(const ContentLocationCache&) = delete;

  // A usable cached link for `key`, or the result of the resolution in flight for it, or the
  // result of a new resolution through `resolve` (which runs on another thread). Throws what
  // `resolve` threw; a failed resolution leaves nothing behind, so the next call resolves again.
  ContentLocation location(const std::string& key, Resolver resolve) QM_EXCLUDES(mutex_);

  // Drops the cached link of `key` (one that stopped working). A resolution in flight for it is
  // left alone and stores its result when it ends.
  void removeLocation(const std::string& key) QM_EXCLUDES(mutex_);
  // Drops the cached link of `key` only while it is still `failed`, the link a reader saw stop
  // working. Readers that fetched with the same link at once then cause one replacement between
  // them: a later one finds the new link in place and keeps it.
  void removeLocation(const std::string& key, const ContentLocation& failed) QM_EXCLUDES(mutex_);

  // The number of cached links, usable or stale.
  std::size_t count() const QM_EXCLUDES(mutex_);

 private:
  ContentLocationCache(std::shared_ptr<Clock> clock, std::size_t maxEntries);

  struct Entry {
    ContentLocation location;
    std::list<std::string>::iterator recency;  // position in recency_, most recent first
  };

  void storeLocked(const std::string& key, const ContentLocation& location) QM_REQUIRES(mutex_);
  void pruneLocked() QM_REQUIRES(mutex_);
  void touchLocked(Entry& entry) QM_REQUIRES(mutex_);

  const std::shared_ptr<Clock> clock_;
  const std::size_t maxEntries_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ QM_GUARDED_BY(mutex_);
  std::list<std::string> recency_ QM_GUARDED_BY(mutex_);
  std::unordered_map<std::string, TaskHandle<ContentLocation>> pending_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm
