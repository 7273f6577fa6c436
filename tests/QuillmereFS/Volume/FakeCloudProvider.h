#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/StubProvider.h"

namespace qm::fs::testing {

// A provider over an in-memory tree that records every request in order ("list Docs",
// "rename a.txt to b.txt", "delete b.txt", "readRange a.txt 0 4", ...). With `uniqueNames` it refuses
// a second item of one name in a folder with a conflict, as services that keep one item per name do.
class FakeCloudProvider : public qm::testing::StubProvider {
 public:
  explicit FakeCloudProvider(CloudAccount account, bool uniqueNames = false);

  CloudItem addFolder(const std::string& name, const CloudItem& parent);
  CloudItem addFile(const std::string& name, const CloudItem& parent, const std::string& contents,
                    std::optional<std::string> mimeType = std::nullopt, std::optional<std::string> webURL = std::nullopt);
  std::optional<CloudItem> item(const std::string& remoteID) const;
  void setModifiedAt(const std::string& remoteID, Date date);
  // Another device's new content for the file: its bytes, size and date change, as a listing or
  // fetchItem then show.
  void replaceAtService(const std::string& remoteID, const std::string& contents);
  std::vector<CloudItem> childrenOf(const std::string& folderID) const;
  std::string contents(const std::string& remoteID) const;
  std::vector<std::string> calls() const;
  // Calls whose text starts with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const;
  void clearCalls();
  // The next call of `operation` ("list", "rename", "move", "delete", "readRange", ...) throws `error`.
  void failNext(const std::string& operation, std::exception_ptr error);
  // Runs `hook` at "<operation>" (as the call starts) or "upload:done" / "replaceContents:done" (once the
  // service holds the bytes, before the answer), outside the provider's lock; it may block or throw.
  void setHook(const std::string& point, std::function<void()> hook);
  // Range reads answer at most this many bytes (a server that sends short bodies).
  void capRangeReads(std::int64_t bytes);

  CloudItem rootFolder() const override;
  CloudPage list(const CloudItem& folder, const std::optional<std::string>& pageToken) override;
  CloudItem createFolder(const std::string& name, const CloudItem& parent) override;
  CloudItem rename(const CloudItem& item, const std::string& newName) override;
  CloudItem move(const CloudItem& item, const CloudItem& destination) override;
  void deleteItem(const CloudItem& item) override;
  CloudItem upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                   const FractionProgress& progress) override;
  CloudItem replaceContents(const CloudItem& item, const std::filesystem::path& file,
                            const FractionProgress& progress) override;
  CloudItem fetchItem(const std::string& remoteID) override;
  // As the services' ranged replies do, states the file's size: a read for an item of another size
  // throws ContentChangedError.
  std::string readRange(const CloudItem& item, std::int64_t offset, std::int64_t length);

 private:
  void record(const std::string& operation, const std::string& text);
  void runHook(const std::string& point);
  void checkFreeLocked(const std::string& name, const std::string& folderID, const std::string& except) const;
  CloudItem& itemLocked(const std::string& remoteID);

  const bool uniqueNames_;
  mutable std::mutex mutex_;
  std::map<std::string, CloudItem> items_;
  std::map<std::string, std::string> contents_;
  std::vector<std::string> calls_;
  std::map<std::string, std::exception_ptr> failures_;
  std::map<std::string, std::function<void()>> hooks_;
  std::optional<std::int64_t> rangeCap_;
  int nextID_ = 1;
  int version_ = 1;
};

}  // namespace qm::fs::testing
