#include "QuillmereKit/Providers/GoogleDrive/ReachableFolders.h"

#include <algorithm>

namespace qm {

ReachableFolders::Scan::~Scan() {
  if (owner_) owner_->finish(ticket_, std::nullopt);
}

void ReachableFolders::Scan::store(std::set<std::string> folders, std::string rootID) {
  if (!owner_) return;
  std::exchange(owner_, nullptr)->finish(ticket_, std::make_pair(std::move(folders), std::move(rootID)));
}

bool ReachableFolders::isLoaded() const {
  MutexLock lock(mutex_);
  return folders_.has_value();
}

std::optional<std::string> ReachableFolders::rootID() const {
  MutexLock lock(mutex_);
  return rootID_;
}

bool ReachableFolders::contains(const std::string& id) const {
  MutexLock lock(mutex_);
  return folders_ && folders_->count(id) > 0;
}

std::vector<std::string> ReachableFolders::reachableParents(const std::vector<std::string>& parents) const {
  MutexLock lock(mutex_);
  if (!folders_) return parents;
  if (parents.empty()) return {"root"};
  const std::string& first = parents.front();
  if (first == "root" || (rootID_ && first == *rootID_) || folders_->count(first) > 0) return parents;
  return {"root"};
}

void ReachableFolders::addFolder(const std::string& id) {
  MutexLock lock(mutex_);
  const std::uint64_t now = ++clock_;
  if (!running_.empty()) additions_.emplace_back(now, id);
  if (folders_) folders_->insert(id);
}

ReachableFolders::Scan ReachableFolders::beginScan() {
  MutexLock lock(mutex_);
  const std::uint64_t ticket = ++clock_;
  running_.insert(ticket);
  return Scan(this, ticket);
}

void ReachableFolders::finish(std::uint64_t ticket,
                              std::optional<std::pair<std::set<std::string>, std::string>> result) {
  MutexLock lock(mutex_);
  running_.erase(running_.find(ticket));
  if (result && ticket > storedTicket_) {
    auto& [folders, rootID] = *result;
    for (const auto& [when, id] : additions_) {
      if (when > ticket) folders.insert(id);
    }
    folders_ = std::move(folders);
    rootID_ = std::move(rootID);
    storedTicket_ = ticket;
  }
  // Additions matter only to scans still running that started before them.
  if (running_.empty()) {
    additions_.clear();
  } else {
    const std::uint64_t oldest = *running_.begin();
    std::erase_if(additions_, [oldest](const auto& entry) { return entry.first < oldest; });
  }
}

}  // namespace qm
