#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Task.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/FileNaming.h"
#include "tests/QuillmereFS/Tree/RecordingInvalidator.h"
#include "tests/QuillmereFS/Tree/TreeFixture.h"
#include "tests/support/ManualExecutor.h"

namespace qm::fs::treetest {
namespace {

using qm::testing::ManualExecutor;

// Holds list() calls for one folder until released, or until the listing is cancelled; counts how
// many entered and how many were cancelled.
class ListGate {
 public:
  explicit ListGate(std::string remoteID) : remoteID_(std::move(remoteID)) {}
  std::function<void(const CloudItem&)> hook(bool fail = false) {
    return [this, fail](const CloudItem& folder) {
      if (folder.remoteID != remoteID_) return;
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      if (!changed_.wait(lock, Task::currentStopToken(), [&] { return open_; })) {
        ++cancelled_;
        throw CancellationError();
      }
      if (fail) throw CloudError::http(503, "service unavailable");
    };
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const std::string remoteID_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int entered_ = 0;
  int cancelled_ = 0;
  bool open_ = false;
};

// f.txt listed in A, then moved to B on the service and B listed again: B holds its node and is its
// parent; A's stale list still holds it.
struct MovedAway {
  NodePtr folderA, folderB, node;
};

class VolumeTreeListingTest : public TreeFixture {
 protected:
  void SetUp() override {
    account_ = addAccount();
    top_ = remote(account_).rootFolder();
  }

  InMemoryProvider& drive() { return remote(account_); }

  // The folder's node, listed by the account folder's prefetch (so its own subfolders are not
  // prefetched yet), with no listing running.
  NodePtr listedFolder(const CloudItem& folder) {
    const NodePtr account = accountFolder(account_);
    EXPECT_TRUE(eventually([&] { return isListed(account); }));
    tree().children(account);  // prefetches the account's subfolders
    NodePtr node;
    EXPECT_TRUE(eventually([&] { return (node = nodeOf(folder)) && isListed(node); }));
    return node;
  }
  bool isListed(const NodePtr& folder) {
    TreeLock::Guard guard(tree().lock());
    return folder->listedAt.has_value() && !tree().hasPendingListing(folder, guard);
  }
  int listCallsOf(const std::string& name) {
    const auto calls = drive().calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "list " + name));
  }

  MovedAway movedAway();

  CloudAccount account_;
  CloudItem top_;
};

MovedAway VolumeTreeListingTest::movedAway() {
  const CloudItem a = drive().addFolder("A", top_);
  const CloudItem b = drive().addFolder("B", top_);
  CloudItem file = drive().addFile("f.txt", a, "f");
  MovedAway s;
  s.folderA = listedFolder(a);
  s.folderB = nodeOf(b);
  EXPECT_TRUE(eventually([&] { return isListed(s.folderB); }));
  s.node = nodeOf(file);
  file.parentIDs = {b.remoteID};
  drive().put(file);
  relist(s.folderB);
  TreeLock::Guard guard(tree().lock());
  EXPECT_EQ(s.node->parent.lock(), s.folderB);
  EXPECT_EQ(*s.folderA->children, std::vector<NodePtr>{s.node});
  return s;
}

TEST_F(VolumeTreeListingTest, FreshFor30SecondsThenStaleAnswersAtOnceWithOneListing) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  drive().addFile("a.txt", docs, "a");
  const NodePtr folder = listedFolder(docs);
  const auto calls = [&] {
    const auto all = drive().calls();
    return std::count(all.begin(), all.end(), "list Docs");
  };
  ASSERT_EQ(calls(), 1);
  Date listedAt;
  {
    TreeLock::Guard guard(tree().lock());
    listedAt = *folder->listedAt;
  }
  clock_->set(listedAt.addingSeconds(29.9));
  EXPECT_EQ(names(tree().children(folder)), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(listingPending(folder));

  drive().addFile("b.txt", docs, "b");
  clock_->set(listedAt.addingSeconds(30));
  EXPECT_EQ(names(tree().children(folder)), std::vector<std::string>{"a.txt"});  // the stale list, at once
  waitForListing(folder);
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(VolumeTreeListingTest, ConcurrentRequestsShareOneListingAndItsResultOrError) {
  std::map<bool, CloudItem> targets;
  for (const bool fail : {false, true}) {
    const std::string name = fail ? "Bad" : "Good";
    targets[fail] = drive().addFolder(name, drive().addFolder(name + "Parent", top_));
    drive().addFile("x.txt", targets[fail], "x");
  }
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    const std::string name = fail ? "Bad" : "Good";
    const CloudItem& target = targets[fail];
    listedFolder(CloudItem{.accountID = account_.id, .remoteID = target.parentIDs[0]});
    const NodePtr folder = nodeOf(target);  // never listed: its parent's children were not asked for
    ASSERT_TRUE(folder);

    ListGate gate(target.remoteID);
    drive().setListHook(gate.hook(fail));
    // The error itself goes back to this thread, which reads it once both requests are done.
    auto request = [&] {
      return std::async(std::launch::async, [&]() -> std::pair<std::vector<NodePtr>, std::exception_ptr> {
        try {
          return {tree().children(folder), nullptr};
        } catch (...) {
          return {{}, std::current_exception()};
        }
      });
    };
    auto first = request();
    auto second = request();
    ASSERT_TRUE(gate.waitEntered(1));
    ASSERT_TRUE(eventually([&] { return listingWaiters(folder) == 2; })) << "the second request never joined";
    gate.open();
    const auto a = first.get();
    const auto b = second.get();
    drive().setListHook(nullptr);
    EXPECT_EQ(gate.entered(), 1);
    EXPECT_EQ(listCallsOf(name), fail ? 0 : 1);  // a failed call is not recorded by the fake
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);  // the very same error
    if (fail) {
      ASSERT_TRUE(a.second);
      try {
        std::rethrow_exception(a.second);
      } catch (const CloudError& e) {
        EXPECT_EQ(e, CloudError::http(503, "service unavailable"));
      }
    } else {
      EXPECT_EQ(names(a.first), std::vector<std::string>{"x.txt"});
    }
  }
}

// A waiter whose request was interrupted stops waiting at once; the listing goes on for the others
// and stops only when the last one leaves. The next request then starts a listing of its own.
TEST_F(VolumeTreeListingTest, AnInterruptedWaiterLeavesAndTheLastOneStopsTheListing) {
  const CloudItem target = drive().addFolder("Target", drive().addFolder("Parent", top_));
  drive().addFile("x.txt", target, "x");
  listedFolder(CloudItem{.accountID = account_.id, .remoteID = target.parentIDs[0]});
  const NodePtr folder = nodeOf(target);
  ASSERT_TRUE(folder);
  ListGate gate(target.remoteID);
  drive().setListHook(gate.hook());

  // The first waiter joins the listing it starts before the listing reaches the service.
  const auto first = runTask([&] { return tree().children(folder); });
  ASSERT_TRUE(gate.waitEntered(1));
  ListingTask listing;
  {
    TreeLock::Guard guard(tree().lock());
    listing = tree().joinListingLocked(folder, true, guard);
  }
  const auto second = runTask([listing] { return listing.wait(); });

  first.cancel();
  ASSERT_TRUE(eventually([&] { return first.isDone(); }));
  EXPECT_THROW(first.value(), CancellationError);
  EXPECT_EQ(gate.cancelled(), 0);
  EXPECT_TRUE(listingPending(folder));

  second.cancel();
  ASSERT_TRUE(eventually([&] { return second.isDone(); }));
  EXPECT_THROW(second.value(), CancellationError);
  EXPECT_TRUE(eventually([&] { return gate.cancelled() == 1 && !listingPending(folder); }));

  gate.open();
  EXPECT_EQ(names(tree().children(folder)), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(gate.entered(), 2);
  drive().setListHook(nullptr);
}

TEST_F(VolumeTreeListingTest, AFailedFirstListingServesLocallyCreatedChildren) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  const CloudItem inner = drive().addFolder("Inner", docs);
  listedFolder(docs);
  const NodePtr folder = nodeOf(inner);
  {
    TreeLock::Guard guard(tree().lock());
    tree().addNewFile("new.txt", account_.id, folder, guard);
  }
  LogCapture log;
  drive().setListHook([&](const CloudItem& f) {
    if (f.remoteID == inner.remoteID) throw CloudError::offline();
  });
  EXPECT_EQ(names(tree().children(folder)), std::vector<std::string>{"new.txt"});
  const std::string error = CloudError::offline().what();
  EXPECT_TRUE(log.contains("fskit: listing Inner failed: " + error));
  EXPECT_TRUE(log.contains("fskit: listing Inner failed, serving cached: " + error));
  waitForListing(folder);
  {
    TreeLock::Guard guard(tree().lock());
    EXPECT_FALSE(folder->listedAt);  // a failed listing changes nothing
  }
  // With no child list at all, the error reaches the caller; the next request lists again.
  const CloudItem empty = drive().addFolder("Empty", docs);
  relist(nodeOf(docs));
  const NodePtr emptyNode = nodeOf(empty);
  drive().setListHook([&](const CloudItem& f) {
    if (f.remoteID == empty.remoteID) throw CloudError::offline();
  });
  EXPECT_THROW(tree().children(emptyNode), CloudError);
  drive().setListHook(nullptr);
  EXPECT_TRUE(tree().children(emptyNode).empty());
}

TEST_F(VolumeTreeListingTest, MergeKeepsLocalWorkAndDropsWhatTheServiceNoLongerShows) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  const CloudItem gone = drive().addFile("gone.txt", docs, "");
  const CloudItem staged = drive().addFile("staged.txt", docs, "");
  const CloudItem removed = drive().addFile("removed.txt", docs, "");
  const NodePtr folder = listedFolder(docs);
  const NodePtr stagedNode = nodeOf(staged);
  const NodePtr removedNode = nodeOf(removed);
  {
    TreeLock::Guard guard(tree().lock());
    stagedNode->stagedSize = 0;
    tree().addNewFile("new.txt", account_.id, folder, guard);
    tree().addNewFile("X.TXT", account_.id, folder, guard);
    tree().remove(removedNode, folder, guard);
  }
  CloudItem young = gone;
  young.remoteID = "young";
  young.name = "young.txt";
  tree().adopt(young, folder);  // not on the service yet
  drive().erase(gone.remoteID);
  drive().erase(staged.remoteID);
  drive().erase(removed.remoteID);
  // Another file at the new file's name: the file made here keeps its name (the user's file does not
  // leave the folder while it waits for its upload), and the service's gives way.
  drive().addFile("x.txt", docs, "");

  clock_->advance(59);
  EXPECT_EQ(names(relist(folder)),
            (std::vector<std::string>{"x (2).txt", "staged.txt", "new.txt", "X.TXT", "young.txt"}));
  clock_->advance(2);
  EXPECT_EQ(names(relist(folder)), (std::vector<std::string>{"x (2).txt", "staged.txt", "new.txt", "X.TXT"}));
}

TEST_F(VolumeTreeListingTest, GenerationCountsChangesOfTheChildSequenceOnly) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  const NodePtr folder = listedFolder(docs);
  EXPECT_EQ(generation(folder), 2u);  // the first listing of an empty folder
  relist(folder);
  EXPECT_EQ(generation(folder), 2u);

  CloudItem b = drive().addFile("b.txt", docs, "");
  relist(folder);
  EXPECT_EQ(generation(folder), 3u);  // added
  const CloudItem a = drive().addFile("a.txt", docs, "");
  relist(folder);
  EXPECT_EQ(generation(folder), 4u);  // added before b
  b.name = "b2.txt";
  drive().put(b);
  relist(folder);
  EXPECT_EQ(generation(folder), 4u);  // renamed in place
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"a.txt", "b2.txt"}));
  b.name = "0.txt";
  drive().put(b);
  relist(folder);
  EXPECT_EQ(generation(folder), 5u);  // reordered
  drive().erase(a.remoteID);
  relist(folder);
  EXPECT_EQ(generation(folder), 6u);  // removed
}

TEST_F(VolumeTreeListingTest, ShownNamesAreCleanUniqueAndLinuxSafe) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  const auto item = [&](std::string id, std::string name, bool folder = false, std::optional<std::string> mime = {},
                        std::optional<std::string> url = {}) {
    return drive().put(CloudItem{.accountID = account_.id, .provider = account_.provider, .remoteID = std::move(id),
                                 .name = std::move(name), .isFolder = folder, .mimeType = std::move(mime),
                                 .parentIDs = {docs.remoteID}, .webURL = std::move(url)});
  };
  const std::string longName = std::string(296, 'l') + ".txt";
  const std::string doc = "application/vnd.google-apps.document";
  item("r2", "report.TXT");
  item("r1", "Report.txt");
  item("w1", "Plan", false, doc, "https://docs.example.com/d/1");
  item("w2", "Draft", false, doc);
  item("w3", "Shared", true, "application/vnd.google-apps.folder");
  item("s1", "a/b:c");
  item("s2", "..");
  item("s3", longName);
  item("s4", std::string("nul\0x", 5));
  const NodePtr folder = listedFolder(docs);
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{
                                    "Shared",
                                    "Untitled",
                                    "a-b-c",
                                    std::string(251, 'l') + ".txt",
                                    "nul-x",
                                    "Plan.webloc",
                                    "Report.txt",
                                    "report (2).TXT",
                                }));
  // Names are stable from one listing to the next.
  relist(folder);
  EXPECT_EQ(childNames(folder)[7], "report (2).TXT");

  // Account folders: one per service keeps the service's name; two take their labels.
  addAccount(ProviderKind::dropbox, "a@example.com");
  addAccount(ProviderKind::dropbox, "b@example.com");
  relist(tree().root());
  EXPECT_EQ(childNames(tree().root()),
            (std::vector<std::string>{"Google Drive", "Dropbox (a@example.com)", "Dropbox (b@example.com)"}));
}

TEST_F(VolumeTreeListingTest, ManyEqualNamesGetConsecutiveNumbers) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  for (int i = 0; i < 200; ++i) {
    drive().put(CloudItem{.accountID = account_.id, .provider = account_.provider,
                          .remoteID = "n" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i),
                          .name = i % 2 ? "same.txt" : "SAME.txt", .parentIDs = {docs.remoteID}});
  }
  const auto shown = childNames(listedFolder(docs));
  ASSERT_EQ(shown.size(), 200u);
  EXPECT_EQ(shown[0], "SAME.txt");
  EXPECT_EQ(shown[1], "same (2).txt");
  EXPECT_EQ(shown[199], "same (200).txt");
}

TEST_F(VolumeTreeListingTest, PrefetchListsThirtySubfoldersFourAtATimeOnce) {
  const CloudItem big = drive().addFolder("Big", top_);
  for (int i = 0; i < 40; ++i) drive().addFolder("d" + std::string(i < 10 ? "0" : "") + std::to_string(i), big);
  const NodePtr folder = listedFolder(big);

  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  int maxActive = 0;
  int started = 0;
  drive().setListHook([&](const CloudItem& f) {
    if (!f.name.starts_with("d")) return;
    std::unique_lock lock(mutex);
    ++started;
    maxActive = std::max(maxActive, ++active);
    changed.notify_all();
    // Hold each listing until four run together (or briefly, for the last ones).
    changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return active >= 4; });
    --active;
  });
  tree().children(folder);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return started == 30 && active == 0;
  }));
  tree().children(folder);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  drive().setListHook(nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(started, 30);
  EXPECT_EQ(maxActive, 4);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "d" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    EXPECT_EQ(listCallsOf(name), i < 30 ? 1 : 0) << name;
  }
}

TEST_F(VolumeTreeListingTest, APrefetchLeavesAFolderThatARequestListedMeanwhileAlone) {
  const auto held = std::make_shared<ManualExecutor>();
  executors_.background = held;
  executors_.requests = held;
  drive().addFile("a.txt", top_, "a");
  const NodePtr account = accountFolder(account_);  // picks the account's folder for a prefetch
  EXPECT_EQ(tree().children(account).size(), 1u);   // a request lists it before the prefetch runs
  held->runAll();
  EXPECT_EQ(listCalls(account_), 1);
}

TEST_F(VolumeTreeListingTest, AnItemMovedRemotelyKeepsItsNode) {
  const CloudItem a = drive().addFolder("A", top_);
  const CloudItem b = drive().addFolder("B", top_);
  CloudItem file = drive().addFile("f.txt", a, "f");
  const NodePtr folderA = listedFolder(a);
  const NodePtr folderB = nodeOf(b);
  ASSERT_TRUE(eventually([&] { return isListed(folderB); }));  // by the prefetch, before the move
  const NodePtr node = nodeOf(file);
  file.parentIDs = {b.remoteID};
  drive().put(file);

  EXPECT_EQ(relist(folderB), std::vector<NodePtr>{node});
  {
    TreeLock::Guard guard(tree().lock());
    EXPECT_EQ(node->parent.lock(), folderB);
    EXPECT_EQ(*folderA->children, std::vector<NodePtr>{node});  // until A is listed again
  }
  EXPECT_TRUE(relist(folderA).empty());
  EXPECT_GE(node->id, VolumeTree::kFirstNodeID);
}

// The kernel may still show the item under A: deleting it there must not leave it shown in B, where the
// service has it now.
TEST_F(VolumeTreeListingTest, AnItemRemovedThroughAStaleListLeavesTheFolderItMovedTo) {
  const MovedAway s = movedAway();
  const auto recorder = std::make_shared<RecordingInvalidator>();
  tree().setCacheInvalidator(recorder);
  const auto generationB = generation(s.folderB);

  {
    TreeLock::Guard guard(tree().lock());
    tree().remove(s.node, s.folderA, guard);
  }
  EXPECT_TRUE(childNames(s.folderA).empty());
  EXPECT_TRUE(tree().children(s.folderB).empty());  // fresh: answered from the list, no listing
  EXPECT_EQ(generation(s.folderB), generationB + 1);
  const auto label = [&](fsk::ItemID id) { return id == s.folderB->id ? std::string("B") : std::to_string(id); };
  EXPECT_EQ(recorder->described(label), std::set<std::string>{"entry B/f.txt"});
}

// A move into A that was under way when the item was deleted in B: A's stale list must not become the
// place of a deleted node.
TEST_F(VolumeTreeListingTest, AMoveOfARemovedNodeIntoAListStillHoldingItTakesItOut) {
  const MovedAway s = movedAway();
  {
    TreeLock::Guard guard(tree().lock());
    tree().remove(s.node, s.folderB, guard);
  }
  tree().move(s.node, s.folderB, s.folderA, "g.txt", std::nullopt);
  EXPECT_TRUE(tree().children(s.folderA).empty());
  EXPECT_TRUE(childNames(s.folderB).empty());
}

// A listing whose request began before a local edit must not undo the edit when it merges.
TEST_F(VolumeTreeListingTest, AStaleListingNeverUndoesANewerLocalEdit) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  const CloudItem other = drive().addFolder("Other", top_);
  const CloudItem removed = drive().addFile("removed.txt", docs, "");
  const CloudItem moved = drive().addFile("moved.txt", docs, "");
  const CloudItem renamed = drive().addFile("renamed.txt", docs, "");
  const NodePtr folder = listedFolder(docs);
  const NodePtr otherFolder = nodeOf(other);
  ASSERT_TRUE(eventually([&] { return isListed(otherFolder); }));
  const NodePtr movedNode = nodeOf(moved);
  const NodePtr renamedNode = nodeOf(renamed);
  const CloudItem incoming = drive().addFile("incoming.txt", other, "");
  relist(otherFolder);
  const NodePtr incomingNode = nodeOf(incoming);

  ListGate gate(docs.remoteID);
  drive().setListHook(gate.hook());
  ListingTask task;
  {
    TreeLock::Guard guard(tree().lock());
    task = tree().joinListingLocked(folder, false, guard);
  }
  ASSERT_TRUE(gate.waitEntered(1));
  // The local edits land while the request is out; the service answers with the old state.
  const NodePtr removedNode = nodeOf(removed);
  {
    TreeLock::Guard guard(tree().lock());
    tree().remove(removedNode, folder, guard);
  }
  tree().move(movedNode, folder, otherFolder, "moved.txt", std::nullopt);
  EXPECT_EQ(tree().move(renamedNode, folder, folder, "new name.txt", std::nullopt), "new name.txt");
  tree().move(incomingNode, otherFolder, folder, "incoming.txt", std::nullopt);
  gate.open();
  task.wait();
  drive().setListHook(nullptr);

  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"new name.txt", "incoming.txt"}));
  EXPECT_FALSE(nodeOf(removed));  // no new node for the removed item
  TreeLock::Guard guard(tree().lock());
  EXPECT_EQ(movedNode->parent.lock(), otherFolder);
  EXPECT_EQ(renamedNode->name, "new name.txt");
  EXPECT_EQ(*otherFolder->children, std::vector<NodePtr>{movedNode});
}

// What a listing that began before a step of the volume finds at the step's name gives way to the step,
// also when the tree has no node for it: a file the service holds from a request whose reply was lost,
// deleted here meanwhile; and a listed file at the name of a new file made meanwhile.
TEST_F(VolumeTreeListingTest, AStaleListingShowsNothingAtANameTheVolumeSteppedAtMeanwhile) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  const NodePtr folder = listedFolder(docs);
  NodePtr deleted;
  {
    TreeLock::Guard guard(tree().lock());
    deleted = tree().addNewFile("v.txt", account_.id, folder, guard);
  }
  drive().addFile("v.txt", docs, "made by a request whose reply was lost");
  drive().addFile("w.txt", docs, "another device's");

  ListGate gate(docs.remoteID);
  drive().setListHook(gate.hook());
  ListingTask task;
  {
    TreeLock::Guard guard(tree().lock());
    task = tree().joinListingLocked(folder, false, guard);
  }
  ASSERT_TRUE(gate.waitEntered(1));
  {
    TreeLock::Guard guard(tree().lock());
    tree().remove(deleted, folder, guard);
    tree().addNewFile("w.txt", account_.id, folder, guard);
  }
  gate.open();
  task.wait();
  drive().setListHook(nullptr);
  EXPECT_EQ(childNames(folder), std::vector<std::string>{"w.txt"});

  // A listing that begins afterwards shows what the service holds.
  relist(folder);
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"v.txt", "w (2).txt", "w.txt"}));
}

TEST_F(VolumeTreeListingTest, AKeyTakenOverByAnotherNodeSurvivesTheRemovalOfTheOldOne) {
  const CloudItem docs = drive().addFolder("Docs", top_);
  const CloudItem file = drive().addFile("f.txt", docs, "");
  const NodePtr folder = listedFolder(docs);
  const NodePtr listed = nodeOf(file);
  TreeLock::Guard guard(tree().lock());
  const NodePtr uploaded = tree().addNewFile("g.txt", account_.id, folder, guard);
  tree().setNode(uploaded, file.id(), guard);
  tree().remove(listed, folder, guard);
  EXPECT_TRUE(listed->removed);
  EXPECT_EQ(tree().node(file.id(), guard), uploaded);
}

// A service that lists more than the folder holds: extra items per listed folder id.
class OverListingProvider : public InMemoryProvider {
 public:
  using InMemoryProvider::InMemoryProvider;
  CloudPage list(const CloudItem& folder, const std::optional<std::string>& pageToken) override {
    CloudPage page = InMemoryProvider::list(folder, pageToken);
    if (const auto it = extra.find(folder.remoteID); it != extra.end()) {
      page.items.insert(page.items.end(), it->second.begin(), it->second.end());
    }
    return page;
  }
  std::map<std::string, std::vector<CloudItem>> extra;  // set before the tree lists
};

// A folder listed as its own child, or as a child of its child, would make the tree a loop that never
// frees itself (LeakSanitizer reports it at exit); it is left out with a log line.
TEST(VolumeTreeListingLoopTest, AFolderListedInsideItselfIsLeftOut) {
  const CloudAccount account{.id = uuidOf(1), .provider = ProviderKind::googleDrive, .addedAt = Date(0)};
  const auto remote = std::make_shared<OverListingProvider>(account);
  const CloudItem a = remote->addFolder("A", remote->rootFolder());
  const CloudItem b = remote->addFolder("B", a);
  remote->addFile("f.txt", b, "f");
  remote->extra[a.remoteID] = {a};
  remote->extra[b.remoteID] = {a, b};
  qm::testing::TempDir dir;
  VolumeTree::Options options;
  options.clock = std::make_shared<ManualClock>();
  options.accountsFile = dir.path() / "accounts.json";
  options.loadAccounts = [account] { return std::vector<CloudAccount>{account}; };
  options.loadTokens = [](const Uuid&) -> std::optional<OAuthTokens> { return OAuthTokens{.accessToken = "t"}; };
  options.makeProvider = [remote](const CloudAccount&, std::shared_ptr<TokenManager>) -> std::shared_ptr<CloudProvider> {
    return remote;
  };
  const auto tree = VolumeTree::create(std::move(options));
  LogCapture log;
  const auto namesOf = [](const std::vector<NodePtr>& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node->name);
    return out;
  };
  const NodePtr accountNode = tree->children(tree->root()).at(0);
  const NodePtr folderA = tree->children(accountNode).at(0);
  const auto inA = tree->children(folderA);
  EXPECT_EQ(namesOf(inA), std::vector<std::string>{"B"});
  EXPECT_EQ(namesOf(tree->children(inA.at(0))), std::vector<std::string>{"f.txt"});
  {
    TreeLock::Guard guard(tree->lock());
    EXPECT_EQ(folderA->parent.lock(), accountNode);
    EXPECT_EQ(inA.at(0)->parent.lock(), folderA);
  }
  EXPECT_TRUE(log.contains("fskit: listing A left out A: it is this folder or one that holds it"));
  EXPECT_TRUE(log.contains("fskit: listing B left out A: it is this folder or one that holds it"));
  EXPECT_TRUE(log.contains("fskit: listing B left out B: it is this folder or one that holds it"));
  tree->executors().shutdown();
}

}  // namespace
}  // namespace qm::fs::treetest
