#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.h"
#include "Platform/Mutex.h"
#include "QuillmereKit/Model/CloudItem.h"

namespace qm {

// Item metadata that a partial fetch fetched, used again for a short while so that the many partial
// requests of one file read make one metadata request. Thread-safe; never held across a fetch.
class RecentItemCache {
 public:
  static constexpr double kLifetime = 30.0;
  static constexpr std::size_t kPruneAbove = 256;

  explicit RecentItemCache(std::shared_ptr<Clock> clock = Clock::system()) : clock_(std::move(clock)) {}

  // "UUID/remoteID".
  static std::string key(const Uuid& account, const std::string& remoteID);

  // The entry while it is younger than the lifetime.
  std::optional<CloudItem> item(const std::string& key);
  // Stores the item; once more than kPruneAbove entries are held, drops every expired one.
  void insert(const CloudItem& item, const std::string& key);
  // Forgets the entry: the item changed, or its contents were fetched afresh.
  void remove(const std::string& key);
  std::size_t size();

 private:
  struct Entry {
    CloudItem item;
    Date at;
  };
  const std::shared_ptr<Clock> clock_;
  Mutex lock_;
  std::map<std::string, Entry> entries_ QM_GUARDED_BY(lock_);
};

}  // namespace qm
