#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Enumerator.h"
#include "Platform/Mutex.h"
#include "Platform/Task.h"
#include "QuillmereFileProvider/AccountRegistry.h"

namespace qm {

// The working set: lists the account folders and is the front end's only source of change reports.
// Its sync anchor carries, per account, the change token the next enumeration continues from.
class WorkingSetEnumerator : public fp::Enumerator {
 public:
  // At most this many change-feed calls per account and enumeration; more are asked for with
  // `moreComing`.
  static constexpr int kMaxFeedCallsPerAccount = 10;

  struct Anchor {
    std::vector<Uuid> accounts;
    std::map<Uuid, std::string> tokens;
    bool operator==(const Anchor&) const = default;
  };
  // Compact JSON {"accounts":[...],"tokens":{...}}; nothing when a token is not valid UTF-8.
  static std::optional<fp::SyncAnchor> encode(const Anchor& anchor);
  // Strict: both keys, valid UUIDs, string tokens. Anything else is nothing (an expired anchor).
  static std::optional<Anchor> decode(const fp::SyncAnchor& bytes);

  explicit WorkingSetEnumerator(std::shared_ptr<AccountRegistry> registry) : registry_(std::move(registry)) {}

  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;
  void invalidate() override;

  // Folders before files, otherwise in the given order.
  static void sortFoldersFirst(std::vector<CloudItem>& items);

 private:
  static Anchor currentAnchor(AccountRegistry& registry);
  static void enumerateChanges(AccountRegistry& registry, const Anchor& old, fp::ChangeObserver& observer);
  static void report(AccountRegistry& registry, const std::vector<CloudItem>& updated,
                     const std::vector<std::string>& deletedIDs, const std::vector<std::string>& deletedPaths,
                     const Uuid& account, fp::ChangeObserver& observer);
  void store(TaskHandle<void> task);

  const std::shared_ptr<AccountRegistry> registry_;
  Mutex mutex_;
  TaskHandle<void> task_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm
