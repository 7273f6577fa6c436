#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereKit/Model/CloudProvider.h"
#include "tests/support/StubProvider.h"

namespace qm::testing {

// One account's service for the front end's tests: a tree of items kept in a shared state (so that a
// rebuilt provider of the same account sees the same tree), paged listings, a scripted change feed,
// failure injection, a gate that holds fetchItem until cancelled, and a log of every call.
class FakeCloud : public StubProvider {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, CloudItem> items;
    std::map<std::string, std::string> contents;
    std::vector<std::string> calls;
    std::map<std::string, std::vector<std::exception_ptr>> failures;  // per operation, used in order
    int nextID = 1;
    int pageSize = 0;  // 0: one page
    std::optional<std::map<std::string, CloudPage>> scriptedPages;  // "" is the first page
    std::vector<ChangeBatch> feed;
    bool holdFetches = false;
    bool holdDownloads = false;
    std::string rootParentID = "ROOTID";
    double nextDate = 700000000;
  };

  FakeCloud(CloudAccount account, std::shared_ptr<State> state) : StubProvider(std::move(account)), state_(std::move(state)) {}
  std::shared_ptr<State> state() const { return state_; }

  // Seeding. Names are display names; Dropbox items get a display path and name their parent by path.
  CloudItem addFolder(const std::string& name, const CloudItem& parent);
  CloudItem addFile(const std::string& name, const CloudItem& parent, const std::string& contents,
                    std::optional<std::string> mimeType = std::nullopt);
  CloudItem item(const std::string& remoteID) const;
  std::vector<std::string> calls() const;
  int count(const std::string& operation) const;
  void clearCalls();
  void fail(const std::string& operation, std::exception_ptr error);
  void holdFetches(bool hold);
  void holdDownloads(bool hold);
  // Appends a batch to the feed; the latest token then names the end of the feed.
  void pushBatch(ChangeBatch batch);

  CloudItem rootFolder() const override;
  CloudPage list(const CloudItem& folder, const std::optional<std::string>& pageToken) override;
  CloudItem createFolder(const std::string& name, const CloudItem& parent) override;
  CloudItem rename(const CloudItem& item, const std::string& newName) override;
  CloudItem move(const CloudItem& item, const CloudItem& destination) override;
  void deleteItem(const CloudItem& item) override;
  std::filesystem::path download(const CloudItem& item, const std::filesystem::path& folder, bool forPreview,
                                 const FractionProgress& progress) override;
  CloudItem upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                   const FractionProgress& progress) override;
  CloudItem replaceContents(const CloudItem& item, const std::filesystem::path& file,
                            const FractionProgress& progress) override;
  CloudItem fetchItem(const std::string& remoteID) override;
  void prepareToFetchPickedItems() override;
  std::string rootParentID() override;
  std::string latestChangeToken() override;
  ChangeBatch changes(const std::string& token) override;

 private:
  // Logs the call and throws an injected failure for it.
  void enter(const std::string& operation, const std::string& detail);
  // Waits while `flag` is set; a cancelled task stops waiting with a cancellation.
  void waitWhile(bool State::*flag);
  CloudItem make(const std::string& name, const CloudItem& parent, bool folder) const;
  std::string childPath(const CloudItem& parent, const std::string& name) const;
  bool isChild(const CloudItem& item, const CloudItem& folder) const;

  std::shared_ptr<State> state_;
};

}  // namespace qm::testing
