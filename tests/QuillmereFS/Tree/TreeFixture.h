/*
 * Lets tests drive a real volume tree whose accounts, tokens, providers and time they control.
 * Adding or replacing accounts changes the fixture's records and rewrites a marker file; the tree
 * reads the records back through the callbacks in its options, which lock the same mutex as the
 * setters. The tree is made on first use, so other executors have to be set before that. Helpers
 * that read nodes hold the tree lock for the read only, and teardown stops the executors of a tree
 * that was made.
 */
#pragma once

// A volume tree over in-memory providers, a manual clock and an accounts file in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "tests/support/InMemoryProvider.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace qm::fs::treetest {

using qm::testing::InMemoryProvider;

// Distinct for n from 0 to 255, as only the last byte varies: uuidOf(1) and uuidOf(257) are equal.
inline Uuid uuidOf(int n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  bytes[0] = 0xAB;
  return Uuid(bytes);
}

// Collects log lines ("category: message") for the scope's lifetime.
class LogCapture {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> shown;
    for (const auto& line : log_.all()) shown.push_back(line.category + ": " + line.message);
    return shown;
  }
  bool contains(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  qm::testing::LogLines log_;
};

// Polls `done` (real time, in small steps) for up to five seconds.
inline bool eventually(const std::function<bool()>& done) {
  // The steady clock, not the fixture's manual one, which would stand still while this loop waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look, for a condition that came true during the last sleep.
  return done();
}

class TreeFixture : public ::testing::Test {
 public:
  // Accounts are added before the tree is used; each gets a provider (its remote) and tokens.
  CloudAccount addAccount(ProviderKind kind = ProviderKind::googleDrive, const std::string& email = "") {
    std::lock_guard lock(mutex_);
    const int n = static_cast<int>(accounts_.size()) + 1;
    CloudAccount account{.id = uuidOf(n), .provider = kind, .providerUserID = "user" + std::to_string(n),
                         .email = email.empty() ? "user" + std::to_string(n) + "@example.com" : email,
                         .displayName = "User " + std::to_string(n), .addedAt = Date(1000)};
    accounts_.push_back(account);
    remotes_[account.id] = std::make_shared<InMemoryProvider>(account);
    tokens_[account.id] = OAuthTokens{.accessToken = "token-" + std::to_string(n)};
    writeAccountsFile();
    return account;
  }
  // Remotes and tokens stay, so remote() still works for an account dropped from the list.
  void setAccounts(std::vector<CloudAccount> accounts) {
    std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
    writeAccountsFile();
  }
  // nullopt stands for an account whose tokens are not stored.
  void setTokens(const Uuid& id, std::optional<OAuthTokens> tokens) {
    std::lock_guard lock(mutex_);
    tokens_[id] = std::move(tokens);
  }
  // Throws std::out_of_range for an account that addAccount never made.
  InMemoryProvider& remote(const CloudAccount& account) { return *remotes_.at(account.id); }
  int providersMade() const {
    std::lock_guard lock(mutex_);
    return providersMade_;
  }
  std::string lastTokensUsed() const {
    std::lock_guard lock(mutex_);
    return lastTokens_;
  }

  VolumeTree& tree() {
    if (!tree_) tree_ = makeTree();
    return *tree_;
  }
  std::shared_ptr<VolumeTree> makeTree() {
    VolumeTree::Options options;
    options.clock = clock_;
    options.executors = executors_;
    options.accountsFile = dir_ / "accounts.json";
    // May run on the tree's executor threads, hence the lock. The mutex is not recursive, so no
    // fixture method may call the tree while holding it.
    options.loadAccounts = [this] {
      std::lock_guard lock(mutex_);
      return accounts_;
    };
    options.loadTokens = [this](const Uuid& id) -> std::optional<OAuthTokens> {
      std::lock_guard lock(mutex_);
      const auto it = tokens_.find(id);
      return it == tokens_.end() ? std::nullopt : it->second;
    };
    options.makeProvider = [this](const CloudAccount& account,
                                  std::shared_ptr<TokenManager> tokens) -> std::shared_ptr<CloudProvider> {
      std::lock_guard lock(mutex_);
      ++providersMade_;
      lastTokens_ = tokens->tokens().accessToken;
      const auto it = remotes_.find(account.id);
      // The shared remote serves only while its record equals the one asked for. After a change
      // such as a new display name the tree gets a new, separate provider, which remote() does not
      // return.
      if (it != remotes_.end() && it->second->account() == account) return it->second;
      return std::make_shared<InMemoryProvider>(account);
    };
    return VolumeTree::create(std::move(options));
  }

  // The account's folder node (lists the root when needed).
  NodePtr accountFolder(const CloudAccount& account) {
    // Done before the guard is taken, since the tree lock is not re-entrant.
    tree().children(tree().root());
    TreeLock::Guard guard(tree().lock());
    return tree().accountNode(account.id, guard);
  }
  // Null when the tree has no node for the item, as after its removal.
  NodePtr nodeOf(const CloudItem& item) {
    TreeLock::Guard guard(tree().lock());
    return tree().node(item.id(), guard);
  }
  std::vector<std::string> names(const std::vector<NodePtr>& nodes) {
    TreeLock::Guard guard(tree().lock());
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node->name);
    return out;
  }
  // Empty both for a folder without a list and for one whose list is empty.
  std::vector<std::string> childNames(const NodePtr& folder) {
    TreeLock::Guard guard(tree().lock());
    std::vector<std::string> out;
    if (folder->children) {
      for (const auto& node : *folder->children) out.push_back(node->name);
    }
    return out;
  }
  std::uint64_t generation(const NodePtr& folder) {
    TreeLock::Guard guard(tree().lock());
    return folder->generation;
  }
  bool listingPending(const NodePtr& folder) {
    TreeLock::Guard guard(tree().lock());
    return tree().hasPendingListing(folder, guard);
  }
  int listingWaiters(const NodePtr& folder) {
    TreeLock::Guard guard(tree().lock());
    return tree().pendingListingWaiters(folder, guard);
  }
  void waitForListing(const NodePtr& folder) {
    ASSERT_TRUE(eventually([&] { return !listingPending(folder); }));
  }
  // A listing as the change watcher starts one: no freshness rule, no prefetch.
  std::vector<NodePtr> relist(const NodePtr& folder) {
    ListingTask task;
    {
      TreeLock::Guard guard(tree().lock());
      task = tree().joinListingLocked(folder, false, guard);
    }
    // Waits after the guard's scope has closed, so this thread does not hold the tree lock
    // meanwhile.
    return task.wait();
  }
  int listCalls(const CloudAccount& account) {
    int n = 0;
    for (const auto& call : remote(account).calls()) n += call.starts_with("list ");
    return n;
  }

  void TearDown() override {
    // tree_ is null in a test that never used the tree.
    if (tree_) tree_->executors().shutdown();
  }

  // For a fresh fixture inside a table-driven test.
  struct Scratch;

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  VolumeExecutors executors_;  // set before the tree is first used; the standard ones for each empty role
  qm::testing::TempDir dir_;

 private:
  // An atomic rewrite: a new inode every time, so the tree sees a change even within one clock tick.
  void writeAccountsFile() {
    // The caller holds mutex_, which also guards the version counter.
    const auto path = dir_ / "accounts.json";
    const auto temporary = dir_ / "accounts.tmp";
    // The stream is a temporary, closed at the end of this statement, so the text is complete
    // before the rename. It is only a counter; the records come from loadAccounts.
    std::ofstream(temporary) << "accounts " << ++fileVersion_ << "\n";
    std::filesystem::rename(temporary, path);
  }

  mutable std::mutex mutex_;
  std::vector<CloudAccount> accounts_;
  std::map<Uuid, std::shared_ptr<InMemoryProvider>> remotes_;
  std::map<Uuid, std::optional<OAuthTokens>> tokens_;
  int providersMade_ = 0;
  std::string lastTokens_;
  int fileVersion_ = 0;
  std::shared_ptr<VolumeTree> tree_;
};

// Not run by the test framework, so it supplies an empty TestBody to be constructible and calls
// TearDown from its destructor.
struct TreeFixture::Scratch : TreeFixture {
  void TestBody() override {}
  ~Scratch() override { TearDown(); }
};

}  // namespace qm::fs::treetest
