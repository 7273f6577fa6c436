#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileSystem/CacheInvalidator.h"

namespace qm::fs {

// Keeps every notice a volume part sends, for tests that compare them with what the kernel must
// forget.
class RecordingInvalidator final : public fsk::CacheInvalidator {
 public:
  struct Notice {
    bool content = false;
    fsk::ItemID id = 0;
    std::string name;
  };

  void invalidateEntry(fsk::ItemID directoryID, const std::string& name) override {
    std::lock_guard lock(mutex_);
    notices_.push_back({false, directoryID, name});
  }
  void invalidateContent(fsk::ItemID itemID) override {
    std::lock_guard lock(mutex_);
    notices_.push_back({true, itemID, {}});
  }

  // Kept apart from the queued notices: the volume sends it while it answers a request.
  void invalidateAttributes(fsk::ItemID itemID) override {
    std::lock_guard lock(mutex_);
    attributeNotices_.push_back(itemID);
  }

  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<fsk::ItemID> attributeNotices() const {
    std::lock_guard lock(mutex_);
    return attributeNotices_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    notices_.clear();
    attributeNotices_.clear();
  }
  // The distinct notices as "entry <label>/<name>" and "content <label>", the ids named by `label`.
  std::set<std::string> described(const std::function<std::string(fsk::ItemID)>& label) const {
    std::set<std::string> out;
    for (const Notice& n : notices()) {
      out.insert(n.content ? "content " + label(n.id) : "entry " + label(n.id) + "/" + n.name);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
  std::vector<fsk::ItemID> attributeNotices_;
};

}  // namespace qm::fs
