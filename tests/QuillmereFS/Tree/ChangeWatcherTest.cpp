#include "QuillmereFS/Tree/ChangeWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Executor.h"
#include "Platform/Scheduler.h"
#include "Platform/Task.h"
#include "Platform/TaskPoolExecutor.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "tests/support/AwaitCancellation.h"
#include "tests/support/LogLines.h"
#include "tests/support/ManualExecutor.h"
#include "tests/support/StubProvider.h"
#include "tests/support/TempDir.h"

namespace qm::fs {
namespace {

using namespace std::chrono_literals;
using qm::testing::ManualExecutor;

// A provider with a fixed folder tree and a scripted change feed. Records the folders it lists, the
// cursors it is asked for changes since, and its cursor and root-id calls.
class FeedProvider final : public testing::StubProvider {
 public:
  using Feed = std::function<ChangeBatch(const std::string& cursor, int call)>;

  explicit FeedProvider(CloudAccount account) : StubProvider(std::move(account)) {}

  CloudItem rootFolder() const override {
    CloudItem root = StubProvider::rootFolder();
    if (account().provider == ProviderKind::dropbox) {
      root.remoteID = "";
      root.path = "";
    }
    return root;
  }
  CloudPage list(const CloudItem& folder, const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    listed_.push_back(folder.remoteID);
    return CloudPage{folders_[folder.remoteID], std::nullopt};
  }
  std::string latestChangeToken() override {
    std::lock_guard lock(mutex_);
    ++latestCalls_;
    if (failLatest_) throw CloudError::offline();
    return "fresh-" + std::to_string(latestCalls_);
  }
  std::string rootParentID() override {
    std::lock_guard lock(mutex_);
    ++rootCalls_;
    if (rootFailures_ > 0) {
      --rootFailures_;
      throw CloudError::offline();
    }
    return rootID_;
  }
  ChangeBatch changes(const std::string& cursor) override {
    Feed feed;
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      cursors_.push_back(cursor);
      call = static_cast<int>(cursors_.size());
      feed = feed_;
    }
    if (!feed) return ChangeBatch{.nextToken = cursor + "+"};
    return feed(cursor, call);
  }

  // Children of the folder with the remote id `parent` ("root" or "" for the account's root).
  void setChildren(const std::string& parent, std::vector<CloudItem> items) {
    std::lock_guard lock(mutex_);
    folders_[parent] = std::move(items);
  }
  void setFeed(Feed feed) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
  }
  void setRootID(std::string id, int failures = 0) {
    std::lock_guard lock(mutex_);
    rootID_ = std::move(id);
    rootFailures_ = failures;
  }
  void setFailLatest(bool fail) {
    std::lock_guard lock(mutex_);
    failLatest_ = fail;
  }
  std::vector<std::string> takeListed() {
    std::lock_guard lock(mutex_);
    return std::exchange(listed_, {});
  }
  std::vector<std::string> cursors() const {
    std::lock_guard lock(mutex_);
    return cursors_;
  }
  int latestCalls() const {
    std::lock_guard lock(mutex_);
    return latestCalls_;
  }
  int rootCalls() const {
    std::lock_guard lock(mutex_);
    return rootCalls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CloudItem>> folders_;
  std::vector<std::string> listed_;
  std::vector<std::string> cursors_;
  Feed feed_;
  std::string rootID_ = "real-root";
  int rootFailures_ = 0;
  int latestCalls_ = 0;
  int rootCalls_ = 0;
  bool failLatest_ = false;
};

CloudAccount makeAccount(ProviderKind kind, const std::string& email) {
  return CloudAccount{.id = Uuid::random(), .provider = kind, .providerUserID = email, .email = email,
                      .displayName = email};
}

CloudItem folderItem(const CloudAccount& account, const std::string& id, const std::string& name,
                     const std::string& parent, std::optional<std::string> path = std::nullopt) {
  return CloudItem{.accountID = account.id, .provider = account.provider, .remoteID = id, .name = name,
                   .isFolder = true, .parentIDs = {parent}, .path = std::move(path)};
}

CloudItem fileItem(const CloudAccount& account, const std::string& id, const std::string& name,
                   const std::string& parent, std::optional<std::string> path = std::nullopt) {
  CloudItem item = folderItem(account, id, name, parent, std::move(path));
  item.isFolder = false;
  item.size = 1;
  return item;
}

// Captures the volume's log lines for the test's lifetime.
class LogCapture {
 public:
  // "error: message", "info: message"...: only the watcher's lines; the tree's own listing lines are not
  // under test here.
  std::vector<std::string> lines() const {
    std::vector<std::string> kept;
    for (const auto& line : log_.all()) {
      if (line.message.find("listed ") != std::string::npos) continue;
      const char* level = line.level == LogLevel::error ? "error: " : line.level == LogLevel::info ? "info: " : "debug: ";
      kept.push_back(level + line.message);
    }
    return kept;
  }

 private:
  qm::testing::LogLines log_;
};

class ChangeWatcherTest : public ::testing::Test {
 protected:
  ChangeWatcherTest() {
    clock_ = std::make_shared<ManualClock>();
    scheduler_ = std::make_shared<ManualScheduler>(clock_);
  }

  ~ChangeWatcherTest() override {
    if (watcher_) watcher_->stop();
    scheduler_->shutdown();
    // Listings started by a test but never run drop their promises here, not after the tree is gone.
    listing_->runAll();
  }

  // Adds an account whose provider is a FeedProvider; call before tree().
  FeedProvider& addAccount(ProviderKind kind, const std::string& email) {
    accounts_.push_back(makeAccount(kind, email));
    providers_[accounts_.back().id] = std::make_shared<FeedProvider>(accounts_.back());
    return *providers_[accounts_.back().id];
  }
  FeedProvider& provider(std::size_t index) { return *providers_.at(accounts_.at(index).id); }
  const CloudAccount& account(std::size_t index) { return accounts_.at(index); }

  VolumeTree& tree() {
    if (!tree_) {
      VolumeTree::Options options;
      options.clock = clock_;
      options.executors = VolumeExecutors{.listing = listing_, .background = background_,
                                          .requests = std::make_shared<TaskPoolExecutor>()};
      options.makeProvider = [this](const CloudAccount& account, std::shared_ptr<TokenManager>) {
        return std::static_pointer_cast<CloudProvider>(providers_.at(account.id));
      };
      options.loadTokens = [](const Uuid&) { return std::optional(OAuthTokens{.accessToken = "a"}); };
      options.accountsFile = dir_ / "accounts.json";
      options.loadAccounts = [this] { return accounts_; };
      tree_ = VolumeTree::create(std::move(options));
    }
    return *tree_;
  }

  ChangeWatcher& watcher() {
    if (!watcher_) {
      tree();
      watcher_ = ChangeWatcher::create(tree_, scheduler_, passes_);
    }
    return *watcher_;
  }

  // Lists a folder through the tree's listing machinery, as opening it in the volume would.
  std::vector<NodePtr> list(const NodePtr& folder) {
    ListingTask task;
    {
      TreeLock::Guard guard(tree().lock());
      task = tree().joinListingLocked(folder, false, guard);
    }
    listing_->runAll();
    return task.wait();
  }
  NodePtr accountNode(std::size_t index) {
    list(tree().root());
    TreeLock::Guard guard(tree().lock());
    return tree().accountNode(account(index).id, guard);
  }
  NodePtr node(std::size_t accountIndex, const std::string& remoteID) {
    TreeLock::Guard guard(tree().lock());
    return tree().node(account(accountIndex).id.uuidString() + "|" + remoteID, guard);
  }
  // The remote ids each account's provider listed since the last call, after running the listings.
  std::vector<std::string> listedSince(std::size_t index) {
    listing_->runAll();
    auto listed = provider(index).takeListed();
    std::sort(listed.begin(), listed.end());
    return listed;
  }
  std::vector<std::string> names(std::vector<NodePtr> nodes) {
    TreeLock::Guard guard(tree().lock());
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node->name);
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualScheduler> scheduler_;
  std::shared_ptr<ManualExecutor> listing_ = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualExecutor> background_ = std::make_shared<ManualExecutor>();
  std::shared_ptr<Executor> passes_ = std::make_shared<ManualExecutor>();
  std::vector<CloudAccount> accounts_;
  std::map<Uuid, std::shared_ptr<FeedProvider>> providers_;
  std::shared_ptr<VolumeTree> tree_;
  std::shared_ptr<ChangeWatcher> watcher_;
  LogCapture log_;
};

// --- One pass

TEST_F(ChangeWatcherTest, FirstPassTakesCursorsAndRootParentsOnly) {
  addAccount(ProviderKind::googleDrive, "a@example.com");
  addAccount(ProviderKind::oneDrive, "b@example.com").setRootID("od-root", /*failures=*/1);
  list(tree().root());

  watcher().pollAccounts();

  EXPECT_EQ(watcher().changeToken(account(0).id), "fresh-1");
  EXPECT_EQ(watcher().rootParent(account(0).id), "real-root");
  EXPECT_EQ(watcher().changeToken(account(1).id), "fresh-1");
  EXPECT_EQ(watcher().rootParent(account(1).id), std::nullopt);
  EXPECT_TRUE(provider(0).cursors().empty());
  EXPECT_TRUE(provider(1).cursors().empty());
  EXPECT_TRUE(log_.lines().empty());

  // A root parent id that could not be had is asked for again, so top-level changes are not lost for
  // the life of the process; one that is stored is never asked again.
  watcher().pollAccounts();
  EXPECT_EQ(watcher().rootParent(account(1).id), "od-root");
  EXPECT_EQ(provider(0).rootCalls(), 1);
  EXPECT_EQ(provider(1).rootCalls(), 2);
  EXPECT_EQ(provider(0).cursors(), std::vector<std::string>{"fresh-1"});
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ChangeWatcherTest, ReadsAtMostTenPagesAPassAndGoesOnFromTheLast) {
  addAccount(ProviderKind::googleDrive, "a@example.com")
      .setFeed([](const std::string&, int call) {
        return ChangeBatch{.nextToken = "page-" + std::to_string(call), .hasMore = true};
      });
  watcher().pollAccounts();
  watcher().pollAccounts();

  EXPECT_EQ(provider(0).cursors().size(), 10u);
  EXPECT_EQ(watcher().changeToken(account(0).id), "page-10");
  watcher().pollAccounts();
  ASSERT_EQ(provider(0).cursors().size(), 20u);
  EXPECT_EQ(provider(0).cursors()[10], "page-10");
  // Pages without changes: the cursor moves on and nothing is written or listed.
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(listedSince(0).empty());
}

TEST_F(ChangeWatcherTest, LogsAndListsTheTouchedFoldersOnce) {
  addAccount(ProviderKind::googleDrive, "a@example.com");
  const CloudAccount& drive = account(0);
  provider(0).setChildren("root", {folderItem(drive, "A", "A", "root"), folderItem(drive, "B", "B", "root")});
  provider(0).setChildren("A", {fileItem(drive, "f", "f.txt", "A")});
  list(accountNode(0));
  list(node(0, "A"));
  list(node(0, "B"));
  listedSince(0);
  watcher().pollAccounts();

  // f moves from A to B, then four more changes inside A.
  std::vector<CloudItem> updated = {fileItem(drive, "f", "f.txt", "B")};
  for (int i = 0; i < 4; ++i) updated.push_back(fileItem(drive, "new" + std::to_string(i), "n", "A"));
  provider(0).setFeed([&](const std::string&, int call) {
    return call == 1 ? ChangeBatch{.updated = updated, .nextToken = "n1"} : ChangeBatch{.nextToken = "n2"};
  });
  watcher().pollAccounts();

  EXPECT_EQ(log_.lines(), std::vector<std::string>{"info: Google Drive: 5 changes, refreshing 2 folders"});
  EXPECT_EQ(listedSince(0), (std::vector<std::string>{"A", "B"}));

  // A folder whose listing is still pending gets no second one.
  const NodePtr folderA = node(0, "A");
  {
    TreeLock::Guard guard(tree().lock());
    tree().startListingLocked(folderA, false, guard);
  }
  provider(0).setFeed([&](const std::string&, int) {
    return ChangeBatch{.deletedIDs = {"new0", "unknown"}, .nextToken = "n3"};
  });
  watcher().pollAccounts();
  EXPECT_EQ(listedSince(0), std::vector<std::string>{"A"});
}

// Which folders a change names, by service. Folders A and B of the account's root are listed, C (in A)
// is not.
struct FolderCase {
  const char* name;
  ProviderKind kind;
  bool rootParentKnown;
  std::vector<CloudItem> updated;
  std::vector<std::string> deletedIDs;
  std::vector<std::string> deletedPaths;
  std::vector<std::string> expected;  // shown names of the folders chosen
};

TEST_F(ChangeWatcherTest, FoldersToRefreshByService) {
  auto& drive = addAccount(ProviderKind::googleDrive, "a@example.com");
  auto& dropbox = addAccount(ProviderKind::dropbox, "b@example.com");
  const CloudAccount& g = account(0);
  const CloudAccount& d = account(1);
  drive.setChildren("root", {folderItem(g, "A", "A", "root"), folderItem(g, "B", "B", "root")});
  drive.setChildren("A", {folderItem(g, "C", "C", "A"), fileItem(g, "f", "f.txt", "A")});
  dropbox.setChildren("", {folderItem(d, "id:a", "Photos", "", "/Photos"), folderItem(d, "id:b", "Docs", "", "/Docs")});
  dropbox.setChildren("id:a", {folderItem(d, "id:c", "2020", "/Photos", "/Photos/2020"),
                               fileItem(d, "id:f", "x.jpg", "/Photos", "/Photos/x.jpg")});
  for (std::size_t i : {0u, 1u}) list(accountNode(i));
  list(node(0, "A"));
  list(node(0, "B"));
  list(node(1, "id:a"));
  list(node(1, "id:b"));
  // Dropbox's "2020" is listed too, so that a path two folders deep has a listed folder to name.
  list(node(1, "id:c"));
  const std::string driveName = names({accountNode(0)}).front();
  const std::string dropboxName = names({accountNode(1)}).front();

  const std::vector<FolderCase> cases = {
      {"move between listed folders", ProviderKind::googleDrive, true, {fileItem(g, "f", "f.txt", "B")}, {}, {},
       {"A", "B"}},
      {"new item in a never-listed folder", ProviderKind::googleDrive, true, {fileItem(g, "n", "n", "C")}, {}, {}, {}},
      {"parent \"root\"", ProviderKind::googleDrive, false, {fileItem(g, "n", "n", "root")}, {}, {}, {driveName}},
      {"real root id, stored", ProviderKind::googleDrive, true, {fileItem(g, "n", "n", "real-root")}, {}, {},
       {driveName}},
      {"real root id, not stored", ProviderKind::googleDrive, false, {fileItem(g, "n", "n", "real-root")}, {}, {},
       {}},
      {"no parent ids", ProviderKind::googleDrive, true, {CloudItem{.accountID = g.id, .remoteID = "n"}}, {}, {}, {}},
      {"deleted id", ProviderKind::googleDrive, true, {}, {"f", "unknown"}, {}, {"A"}},
      {"deleted folder's id (its parent is listed)", ProviderKind::googleDrive, true, {}, {"C"}, {}, {"A"}},
      {"Dropbox depth 1", ProviderKind::dropbox, true, {fileItem(d, "n", "n", "", "/n.txt")}, {}, {}, {dropboxName}},
      {"Dropbox without a path", ProviderKind::dropbox, true, {CloudItem{.accountID = d.id, .remoteID = "n"}}, {}, {},
       {dropboxName}},
      {"Dropbox depth 2, other case", ProviderKind::dropbox, true, {fileItem(d, "n", "n", "", "/PHOTOS/N.JPG")}, {},
       {}, {"Photos"}},
      {"Dropbox depth 3", ProviderKind::dropbox, true, {fileItem(d, "n", "n", "", "/photos/2020/n.jpg")}, {}, {},
       {"2020"}},
      {"Dropbox move", ProviderKind::dropbox, true, {fileItem(d, "id:f", "x.jpg", "", "/Docs/x.jpg")}, {}, {},
       {"Docs", "Photos"}},
      {"Dropbox unknown folder", ProviderKind::dropbox, true, {fileItem(d, "n", "n", "", "/Nowhere/n")}, {}, {}, {}},
      {"Dropbox deleted paths", ProviderKind::dropbox, true, {}, {}, {"/docs/gone.txt", "/gone", "/nowhere/x"},
       {"Docs", dropboxName}},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CloudAccount& acc = c.kind == ProviderKind::dropbox ? d : g;
    std::vector<NodePtr> chosen;
    {
      TreeLock::Guard guard(tree().lock());
      chosen = watcher().foldersToRefresh(acc, c.updated, c.deletedIDs, c.deletedPaths,
                                          c.rootParentKnown ? std::optional<std::string>("real-root") : std::nullopt,
                                          guard);
    }
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(chosen), expected);
  }
}

// A Dropbox folder deleted and created again under the same path leaves two nodes with that path (the
// tree keeps the old one); every listed one is refreshed, never just whichever is met first.
TEST_F(ChangeWatcherTest, DropboxPathNamesEveryListedNodeOfThatPath) {
  auto& dropbox = addAccount(ProviderKind::dropbox, "b@example.com");
  const CloudAccount& d = account(0);
  dropbox.setChildren("", {folderItem(d, "id:old", "Photos", "", "/Photos")});
  list(accountNode(0));
  list(node(0, "id:old"));
  dropbox.setChildren("", {folderItem(d, "id:new", "photos", "", "/photos")});
  list(accountNode(0));
  list(node(0, "id:new"));

  std::vector<NodePtr> chosen;
  {
    TreeLock::Guard guard(tree().lock());
    chosen = watcher().foldersToRefresh(d, {fileItem(d, "n", "n", "", "/Photos/n.jpg")}, {}, {}, std::nullopt, guard);
  }
  std::set<NodeID> ids;
  for (const auto& n : chosen) ids.insert(n->id);
  EXPECT_EQ(ids, (std::set<NodeID>{node(0, "id:old")->id, node(0, "id:new")->id}));

  // The old folder comes back under another name: each path now names only its own folder.
  dropbox.setChildren("", {folderItem(d, "id:new", "photos", "", "/photos"),
                           folderItem(d, "id:old", "Archive", "", "/Archive")});
  list(accountNode(0));
  TreeLock::Guard guard(tree().lock());
  const auto at = [&](const std::string& path) {
    std::vector<NodeID> found;
    for (const auto& n : tree().foldersAtPath(d.id, path, guard)) found.push_back(n->id);
    return found;
  };
  EXPECT_EQ(at("/photos"), std::vector<NodeID>{tree().node(d.id.uuidString() + "|id:new", guard)->id});
  EXPECT_EQ(at("/archive"), std::vector<NodeID>{tree().node(d.id.uuidString() + "|id:old", guard)->id});
  EXPECT_TRUE(at("/Archive").empty());  // lookups take the lower-cased form
}

TEST_F(ChangeWatcherTest, ExpiredCursorRelistsEveryListedFolderOfTheAccountSilently) {
  auto& drive = addAccount(ProviderKind::googleDrive, "a@example.com");
  auto& other = addAccount(ProviderKind::googleDrive, "b@example.com");
  const CloudAccount& g = account(0);
  drive.setChildren("root", {folderItem(g, "A", "A", "root"), folderItem(g, "B", "B", "root")});
  other.setChildren("root", {folderItem(account(1), "X", "X", "root")});
  list(accountNode(0));
  list(node(0, "A"));
  list(accountNode(1));
  list(node(1, "X"));
  listedSince(0);
  listedSince(1);
  watcher().pollAccounts();

  drive.setFeed([](const std::string&, int call) {
    if (call == 3) throw CloudError::changeTokenExpired();
    return ChangeBatch{.updated = {}, .nextToken = "p" + std::to_string(call), .hasMore = true};
  });
  watcher().pollAccounts();

  EXPECT_EQ(watcher().changeToken(g.id), "fresh-2");
  // A and the account's root; B was never listed. The other account is untouched.
  EXPECT_EQ(listedSince(0), (std::vector<std::string>{"A", "root"}));
  EXPECT_TRUE(listedSince(1).empty());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(watcher().rootParent(g.id), "real-root");

  // When even a fresh cursor cannot be had, the expired one stays and the failure is logged.
  drive.setFailLatest(true);
  drive.setFeed([](const std::string&, int) -> ChangeBatch { throw CloudError::changeTokenExpired(); });
  watcher().pollAccounts();
  EXPECT_EQ(watcher().changeToken(g.id), "fresh-2");
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind("error: change feed for Google Drive failed: ", 0), 0u);
  EXPECT_TRUE(listedSince(0).empty());
}

TEST_F(ChangeWatcherTest, OtherErrorsKeepTheCursorAndTheNextAccountIsStillPolled) {
  auto& drive = addAccount(ProviderKind::googleDrive, "a@example.com");
  addAccount(ProviderKind::oneDrive, "b@example.com");
  list(tree().root());
  watcher().pollAccounts();

  drive.setFeed([](const std::string& cursor, int call) {
    if (call == 3) throw CloudError::http(500, "Server error.");
    return ChangeBatch{.updated = {fileItem(CloudAccount{}, "x", "x", "root")}, .nextToken = cursor + "+",
                       .hasMore = true};
  });
  watcher().pollAccounts();

  EXPECT_EQ(watcher().changeToken(account(0).id), "fresh-1");
  EXPECT_EQ(provider(1).cursors(), std::vector<std::string>{"fresh-1"});
  EXPECT_EQ(watcher().changeToken(account(1).id), "fresh-1+");
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind("error: change feed for Google Drive failed: ", 0), 0u);
  // The cursor is never written to the log.
  EXPECT_EQ(log_.lines()[0].find("fresh-1"), std::string::npos);
  EXPECT_TRUE(listedSince(0).empty());

  // The pages of the failed pass are read again by the next one.
  drive.setFeed(nullptr);
  watcher().pollAccounts();
  EXPECT_EQ(provider(0).cursors().back(), "fresh-1");
}

TEST_F(ChangeWatcherTest, AccountWithoutProviderIsLoggedAndTheOthersPolled) {
  addAccount(ProviderKind::dropbox, "a@example.com");
  addAccount(ProviderKind::googleDrive, "b@example.com");
  providers_.erase(account(0).id);  // the provider maker throws for it
  watcher().pollAccounts();
  EXPECT_EQ(watcher().changeToken(account(1).id), "fresh-1");
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind("error: change feed for Dropbox failed: ", 0), 0u);
}

// --- The polling task

TEST_F(ChangeWatcherTest, PollsAtStartThenTwentySecondsAfterEachPass) {
  addAccount(ProviderKind::googleDrive, "a@example.com");
  auto& passes = static_cast<ManualExecutor&>(*passes_);

  watcher().start();
  watcher().start();  // a second activation without a deactivation: still one task
  EXPECT_EQ(passes.runAll(), 1);
  EXPECT_EQ(provider(0).latestCalls(), 1);

  scheduler_->advance(19.9);
  EXPECT_EQ(passes.runAll(), 0);
  scheduler_->advance(0.1);
  EXPECT_EQ(passes.runAll(), 1);
  EXPECT_EQ(provider(0).cursors(), std::vector<std::string>{"fresh-1"});

  // Deactivation: the pending pause ends in nothing, and nothing further is scheduled.
  watcher().stop();
  EXPECT_FALSE(watcher().isRunning());
  scheduler_->advance(60);
  passes.runAll();
  EXPECT_EQ(scheduler_->pendingCount(), 0u);
  EXPECT_EQ(provider(0).cursors().size(), 1u);

  // Activation again: one new task, whose first pass asks for changes since the kept cursor.
  watcher().start();
  EXPECT_TRUE(watcher().isRunning());
  EXPECT_EQ(passes.runAll(), 1);
  EXPECT_EQ(provider(0).cursors(), (std::vector<std::string>{"fresh-1", "fresh-1+"}));
  scheduler_->advance(20);
  EXPECT_EQ(passes.runAll(), 1);
  EXPECT_EQ(scheduler_->pendingCount(), 1u);
}

TEST_F(ChangeWatcherTest, ReleasedWatcherStopsPolling) {
  addAccount(ProviderKind::googleDrive, "a@example.com");
  auto& passes = static_cast<ManualExecutor&>(*passes_);
  watcher().start();
  passes.runAll();
  watcher_.reset();
  scheduler_->advance(20);
  EXPECT_EQ(passes.runAll(), 1);  // the step runs, finds the watcher gone and ends
  scheduler_->advance(20);
  EXPECT_EQ(passes.runAll(), 0);
  EXPECT_TRUE(provider(0).cursors().empty());
}

// The pass may hold the last reference to the watcher (the volume let go meanwhile): the watcher is
// then destroyed on the pass's own thread, which must neither join itself nor poll again.
TEST_F(ChangeWatcherTest, LastOwnerMayBeTheRunningPass) {
  auto& drive = addAccount(ProviderKind::googleDrive, "a@example.com");
  passes_ = std::make_shared<TaskPoolExecutor>();
  watcher().pollAccounts();

  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  drive.setFeed([&](const std::string& cursor, int) {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
    return ChangeBatch{.nextToken = cursor + "+"};
  });
  watcher().start();
  std::weak_ptr<ChangeWatcher> weak = watcher_;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
  }
  watcher_.reset();
  EXPECT_FALSE(weak.expired());  // the pass holds it
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
  scheduler_->advance(20);
  EXPECT_EQ(provider(0).cursors(), std::vector<std::string>{"fresh-1"});  // the blocked pass only
}

// Deactivation and activation in quick succession while a pass waits on the network: the stopped
// task's pass finishes alone, the new task's first pass starts only after it, and the stopped task
// starts no further pass. Run under ThreadSanitizer for the cursor maps.
TEST_F(ChangeWatcherTest, NewTaskWaitsForThePassOfTheStoppedOne) {
  auto& drive = addAccount(ProviderKind::googleDrive, "a@example.com");
  passes_ = std::make_shared<TaskPoolExecutor>();
  watcher().pollAccounts();  // cursor taken

  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int inside = 0;
  int maxInside = 0;
  int calls = 0;
  drive.setFeed([&](const std::string& cursor, int) {
    std::unique_lock lock(mutex);
    ++calls;
    maxInside = std::max(maxInside, ++inside);
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
    --inside;
    changed.notify_all();
    return ChangeBatch{.nextToken = cursor + "+"};
  });

  watcher().start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls == 1; }));
  }
  watcher().stop();
  watcher().start();
  std::this_thread::sleep_for(50ms);  // gives a wrongly overlapping pass the chance to show
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(calls, 1);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls == 2 && inside == 0; }));
    EXPECT_EQ(maxInside, 1);
  }
  watcher().stop();
  // The new task's pass went on from the cursor the old one stored.
  EXPECT_EQ(provider(0).cursors(), (std::vector<std::string>{"fresh-1", "fresh-1+"}));
  watcher().pollAccounts();  // waits for any pass still ending, so none outlives the test
}

// The volume's end: a stop while a pass waits on the service ends that wait (the pass runs under the
// task's stop token, as the transport's waits read it), and awaitPassEnd() returns once the pass is
// over. The cancelled pass is no failure: it logs nothing, asks no further account and keeps the
// cursor, and no further pass follows.
TEST_F(ChangeWatcherTest, StopCancelsThePassInFlightWhoseEndCanBeAwaited) {
  auto& drive = addAccount(ProviderKind::googleDrive, "a@example.com");
  addAccount(ProviderKind::oneDrive, "b@example.com");
  passes_ = std::make_shared<TaskPoolExecutor>();
  watcher().pollAccounts();  // cursors taken

  std::promise<void> waiting;
  bool cancelled = false;
  drive.setFeed([&](const std::string& cursor, int) {
    waiting.set_value();
    cancelled = qm::testing::awaitCancellation(10s);
    Task::checkCancellation();
    return ChangeBatch{.nextToken = cursor + "+"};
  });
  watcher().start();
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  watcher().stop();
  watcher().awaitPassEnd();

  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(watcher().changeToken(account(0).id), "fresh-1");
  EXPECT_TRUE(provider(1).cursors().empty());
  scheduler_->advance(20);
  EXPECT_EQ(provider(0).cursors(), std::vector<std::string>{"fresh-1"});
}

}  // namespace
}  // namespace qm::fs
