#pragma once

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/StubProvider.h"

namespace qm::testing {

// A provider over an in-memory tree of folders and files, for tests of code that only uses the
// CloudProvider contract. Every call is recorded in `calls` ("createFolder Photos", "upload a.txt", ...).
class InMemoryProvider : public StubProvider {
 public:
  explicit InMemoryProvider(CloudAccount account, ProviderCapabilities capabilities = {});

  // Seeding: returns the new item.
  CloudItem addFolder(const std::string& name, const CloudItem& parent);
  CloudItem addFile(const std::string& name, const CloudItem& parent, const std::string& contents);

  std::vector<CloudItem> children(const CloudItem& folder) const;
  std::string contents(const CloudItem& file) const;
  std::vector<std::string> calls() const;

  // Fails the named operation ("upload", "download", "createFolder", ...) from its n-th call on.
  void failFrom(const std::string& operation, int call);

  // Stores `item` as given (keyed by its remote id), replacing any item of that id: for items with
  // MIME types or web links, and for remote renames and moves (change `parentIDs`).
  CloudItem put(CloudItem item);
  // Removes the item of that remote id (not its children).
  void erase(const std::string& remoteID);
  // Called at the start of every list(), outside the provider's lock, with the folder asked for: a
  // test can block there, count, or throw to fail the call.
  void setListHook(std::function<void(const CloudItem& folder)> hook);
  // What fetchQuota() returns (or throws CloudError::http 500 while none is set).
  void setQuota(std::optional<StorageQuota> quota);
  StorageQuota fetchQuota() override;

  CloudItem rootFolder() const override;
  CloudPage list(const CloudItem& folder, const std::optional<std::string>& pageToken) override;
  CloudItem createFolder(const std::string& name, const CloudItem& parent) override;
  std::optional<CloudItem> copy(const CloudItem& item, const CloudItem& destination) override;
  std::filesystem::path download(const CloudItem& item, const std::filesystem::path& folder, bool forPreview,
                                 const FractionProgress& progress) override;
  CloudItem upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                   const FractionProgress& progress) override;
  CloudItem fetchItem(const std::string& remoteID) override;

 private:
  void record(const std::string& operation, const std::string& detail);
  CloudItem makeItem(const std::string& name, const CloudItem& parent, bool folder);

  mutable std::mutex mutex_;
  std::map<std::string, CloudItem> items_;
  std::map<std::string, std::string> contents_;
  std::vector<std::string> calls_;
  std::map<std::string, int> callCounts_;
  std::map<std::string, int> failFrom_;
  int nextID_ = 1;
  std::function<void(const CloudItem&)> listHook_;
  std::optional<StorageQuota> quota_;
};

}  // namespace qm::testing
