/*
 * Tests how changes across the accounts are reported from a sync anchor, which encodes the known
 * accounts and one change token per account. A typical test takes an anchor, alters accounts,
 * feeds, picks or hidden items, enumerates from that anchor and compares the ordered reports. The
 * order matters: a change made before the anchor is taken is already behind its token and is not
 * reported. A run that succeeds returns the next anchor, and a run that fails returns an error, so
 * the caller continues from the old one. For Dropbox, the registry's path index translates deleted
 * paths into item ids.
 */
#include "QuillmereFileProvider/Enumerators/WorkingSetEnumerator.h"

#include <algorithm>

#include "QuillmereFileProvider/ItemID.h"
#include "QuillmereKit/State/HiddenItems.h"
#include "QuillmereKit/State/PendingPicks.h"
#include "tests/QuillmereFileProvider/FileProviderTestSupport.h"
#include "tests/QuillmereFileProvider/RecordingObservers.h"

namespace qm {
namespace {

using Anchor = WorkingSetEnumerator::Anchor;
using testing::RecordingChangeObserver;

class WorkingSetTest : public testing::FileProviderTest {
 protected:
  void SetUp() override {
    FileProviderTest::SetUp();
    registry_ = makeRegistry();
    enumerator_ = std::make_shared<WorkingSetEnumerator>(registry_);
  }
  // Turns the callback interface into a plain return value. The callback writes to locals of this
  // function, so the wait must come before the return. A missing anchor becomes an empty one.
  fp::SyncAnchor currentAnchor() {
    std::optional<fp::SyncAnchor> got;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    enumerator_->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) {
      std::lock_guard lock(m);
      got = std::move(a);
      done = true;
      // Notifying under the lock keeps the waiter from returning, and so from destroying cv,
      // before this call is done.
      cv.notify_all();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
    return got.value_or(fp::SyncAnchor{});
  }
  // Runs one enumeration to its end and checks that it finished exactly once. Callers can then
  // read the observer's fields without locking.
  std::shared_ptr<RecordingChangeObserver> changes(const fp::SyncAnchor& anchor) {
    auto observer = std::make_shared<RecordingChangeObserver>();
    enumerator_->enumerateChanges(observer, anchor);
    EXPECT_TRUE(observer->wait());
    EXPECT_EQ(observer->finishes, 1);
    return observer;
  }
  // Dereferences both optionals, so use it just for runs that ended with an anchor.
  static Anchor decoded(const RecordingChangeObserver& o) { return *WorkingSetEnumerator::decode(o.anchor()->first); }
  // Identifiers reported after the account folders, in order: "+id" updated, "-id" deleted.
  static std::vector<std::string> reports(const RecordingChangeObserver& o, bool skipAccountFolders = true) {
    // The filter applies to updates alone: a deleted account folder still appears in the result.
    std::vector<std::string> out;
    for (const auto& e : o.events) {
      for (const auto& i : e.updated)
        if (!skipAccountFolders || !i.itemIdentifier.starts_with("acct:")) out.push_back("+" + i.itemIdentifier);
      for (const auto& i : e.deleted) out.push_back("-" + i);
    }
    return out;
  }
  static std::string item(const CloudAccount& a, const std::string& r) { return ItemID::item(a.id, r).identifier(); }

  std::shared_ptr<AccountRegistry> registry_;
  std::shared_ptr<WorkingSetEnumerator> enumerator_;
};

TEST_F(WorkingSetTest, UndecodableAnchorsExpireAtOnce) {
  // A valid UUID, so that in its entry the numeric token is the part that is wrong.
  const auto u = Uuid::random().uuidString();
  const std::vector<std::string> bads = {"not json", "{}", R"({"accounts":[]})", R"({"tokens":{}})",
                                         R"({"accounts":["nope"],"tokens":{}})",
                                         R"({"accounts":[],"tokens":{")" + u + R"(":5}})",
                                         R"({"accounts":[],"tokens":{"nope":"t"}})", R"({"accounts":{},"tokens":{}})",
                                         "\xFF\xFE"};
  for (const auto& bad : bads) {
    auto observer = std::make_shared<RecordingChangeObserver>();
    enumerator_->enumerateChanges(observer, fp::bytesOf(bad));
    ASSERT_EQ(observer->finishes, 1) << bad;  // at once, on the calling thread
    ASSERT_TRUE(observer->error());
    EXPECT_TRUE(observer->error()->isFileProvider(fp::FileProviderErrorCode::syncAnchorExpired));
    EXPECT_TRUE(observer->events.empty());
  }
  // An account may be listed without a token and a token may exist for an unlisted account.
  // Encoding keeps both as they are.
  const Anchor anchor{{Uuid::random()}, {{Uuid::random(), "tok"}}};
  EXPECT_EQ(WorkingSetEnumerator::decode(*WorkingSetEnumerator::encode(anchor)), anchor);
}

TEST_F(WorkingSetTest, WithNoAccounts) {
  auto o = changes(currentAnchor());
  // The update of the account folders is sent even when there are none, as one event with an empty
  // list.
  ASSERT_EQ(o->events.size(), 1u);
  EXPECT_TRUE(o->events[0].updated.empty());
  EXPECT_EQ(fp::textOf(o->anchor()->first), R"({"accounts":[],"tokens":{}})");
  EXPECT_FALSE(o->anchor()->second);
}

TEST_F(WorkingSetTest, AnAddedAccountTakesATokenAndReportsNothingElseYet) {
  const auto start = currentAnchor();
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  // This batch is in the feed before the account gets its token. The token is therefore "c1", and
  // old.txt does not turn up in the second run.
  cloud(a)->pushBatch(ChangeBatch{.updated = {cloud(a)->addFile("old.txt", cloud(a)->rootFolder(), "x")}});
  HiddenItems::hide({"h1"}, a.id);
  auto first = changes(start);
  ASSERT_EQ(first->events.size(), 1u);
  ASSERT_EQ(first->events[0].updated.size(), 1u);
  EXPECT_EQ(first->events[0].updated[0].itemIdentifier, ItemID::account(a.id).identifier());
  EXPECT_EQ(decoded(*first).tokens.at(a.id), "c1");
  // The first run merely notes the account's position and does not read its feed. The hidden item
  // stays stored for the next run.
  EXPECT_EQ(cloud(a)->count("changes"), 0);
  // The next enumeration reports what waited.
  auto second = changes(first->anchor()->first);
  EXPECT_EQ(reports(*second), std::vector<std::string>{"-" + item(a, "h1")});
}

TEST_F(WorkingSetTest, ARemovedAccountIsDeletedWithItsPathsAndToken) {
  const auto keep = addAccount(ProviderKind::googleDrive, "k@x");
  const auto gone = addAccount(ProviderKind::dropbox, "g@x");
  registry_->paths().record(CloudItem{.accountID = gone.id, .provider = ProviderKind::dropbox, .remoteID = "1", .path = "/a"});
  // The anchor must be taken while both accounts exist. The enumerator recognises the removal by
  // comparing the anchor's accounts with the saved ones.
  const auto start = currentAnchor();
  // Removes the account added last, so gone has to be added after keep.
  accounts_.pop_back();
  saveAccounts();
  auto o = changes(start);
  ASSERT_GE(o->events.size(), 2u);
  // The deletion comes first, followed by an update with the one remaining account folder.
  EXPECT_EQ(o->events[0].deleted, std::vector<std::string>{ItemID::account(gone.id).identifier()});
  EXPECT_EQ(o->events[1].updated.size(), 1u);
  const auto next = decoded(*o);
  EXPECT_EQ(next.accounts, std::vector<Uuid>{keep.id});
  EXPECT_FALSE(next.tokens.contains(gone.id));
  EXPECT_FALSE(registry_->paths().lookup(gone.id, "/a"));
  // The account's paths are gone and the index has no unsaved change left.
  EXPECT_FALSE(registry_->paths().isDirty());
}

TEST_F(WorkingSetTest, ALongFeedIsReportedTenBatchesAtATime) {
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  const auto start = currentAnchor();
  auto service = cloud(a);
  // One deletion per batch, so the number of reports equals the number of batches handled.
  for (int i = 0; i < 25; ++i) service->pushBatch(ChangeBatch{.deletedIDs = {"d" + std::to_string(i)}});
  auto anchor = start;
  std::vector<std::pair<std::size_t, bool>> rounds;
  // Each round starts from the anchor of the one before. The 25 batches split into 10, 10 and 5,
  // and the flag stays true until the feed is exhausted.
  for (int round = 0; round < 3; ++round) {
    service->clearCalls();
    auto o = changes(anchor);
    ASSERT_TRUE(o->anchor());
    rounds.emplace_back(reports(*o).size(), o->anchor()->second);
    anchor = o->anchor()->first;
  }
  EXPECT_EQ(rounds, (std::vector<std::pair<std::size_t, bool>>{{10, true}, {10, true}, {5, false}}));
}

TEST_F(WorkingSetTest, PicksAreReportedFoldersFirstAndRemovalsOnce) {
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  auto service = cloud(a);
  const auto file = service->addFile("f.txt", service->rootFolder(), "x");
  const auto folder = service->addFolder("F", service->rootFolder());
  auto anchor = currentAnchor();
  // The file is listed before the folder to show the reordering, and "missing" has no item on the
  // service, so it is dropped without failing the run.
  PendingPicks::add({file.remoteID, "missing", folder.remoteID}, a.id);
  HiddenItems::hide({"h1"}, a.id);
  service->clearCalls();
  auto o = changes(anchor);
  EXPECT_EQ(reports(*o), (std::vector<std::string>{"-" + item(a, "h1"), "+" + item(a, folder.remoteID),
                                                   "+" + item(a, file.remoteID)}));
  // The three events are the account folders, the hidden item's deletion and the picks.
  ASSERT_EQ(o->events.size(), 3u);
  EXPECT_EQ(o->events[2].updated.size(), 2u);  // one call, folder first
  // The provider prepares once, before the first pick is fetched.
  const auto calls = service->calls();
  const auto fetchedAt = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("fetchItem ");
  });
  EXPECT_EQ(service->count("prepareToFetchPickedItems"), 1);
  // The search stops at the first fetch and returns fetchedAt if nothing was found, so the
  // comparison holds only if the preparation came earlier.
  EXPECT_LT(std::find(calls.begin(), fetchedAt, "prepareToFetchPickedItems"), fetchedAt);
  // Picks and hidden items are used up by the run that reports them, so the next anchor yields
  // nothing.
  auto again = changes(o->anchor()->first);
  EXPECT_TRUE(reports(*again).empty());
}

TEST_F(WorkingSetTest, PicksWaitUnlessTheServiceHasItsItemsPickedInTheHost) {
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  auto service = cloud(d);
  const auto file = service->addFile("f.txt", service->rootFolder(), "x");
  auto anchor = currentAnchor();
  PendingPicks::add({file.remoteID}, d.id);
  auto o = changes(anchor);
  EXPECT_TRUE(reports(*o).empty());
  EXPECT_EQ(service->count("prepareToFetchPickedItems"), 0);
  // The pick is still stored: for this service the run neither reports it nor discards it.
  EXPECT_EQ(PendingPicks::take(d.id), std::vector<std::string>{file.remoteID});
}

TEST_F(WorkingSetTest, DropboxDeletionsTakeTheirSubtreeAndMovesStayMoved) {
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  auto service = cloud(d);
  const auto root = service->rootFolder();
  const auto docs = service->addFolder("Docs", root);
  const auto inner = service->addFile("a.txt", docs, "a");
  const auto other = service->addFolder("Other", root);
  const auto moved = service->addFile("m.txt", docs, "m");
  const auto orphan = service->addFile("o.txt", service->addFolder("Unseen", root), "o");
  // Unseen is left out of the index on purpose, which makes o.txt an item without a known parent.
  for (const auto& i : {docs, inner, other, moved}) registry_->paths().record(i);
  auto anchor = currentAnchor();

  // m.txt moves to /Other: its new path comes as an update, its old path as a deletion.
  CloudItem movedNow = moved;
  // A Dropbox item's parent is given as a path, so the new path and the new parent have to change
  // together.
  movedNow.path = "/Other/m.txt";
  movedNow.parentIDs = {"/Other"};
  service->pushBatch(ChangeBatch{.updated = {movedNow}, .deletedPaths = {"/docs/m.txt"}});
  // An item whose folder was never seen is left out.
  service->pushBatch(ChangeBatch{.updated = {orphan}});
  // The folder and what was recorded below it go.
  service->pushBatch(ChangeBatch{.deletedPaths = {"/docs"}});
  auto o = changes(anchor);
  // Three batches give three reports. m.txt appears as an update alone, since it lives in /Other
  // by the time /docs goes. Deleting /docs yields the folder and then a.txt, the one recorded item
  // still below it. o.txt is absent.
  EXPECT_EQ(reports(*o), (std::vector<std::string>{"+" + item(d, moved.remoteID), "-" + item(d, docs.remoteID),
                                                   "-" + item(d, inner.remoteID)}));
  EXPECT_FALSE(registry_->paths().lookup(d.id, "/docs/a.txt"));
  // The index follows the move as well, with the path in lower case.
  EXPECT_EQ(registry_->paths().lookup(d.id, "/other/m.txt"), moved.remoteID);
}

TEST_F(WorkingSetTest, AMoveRecordedInAnEarlierBatchIsNotDeletedLater) {
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  auto service = cloud(d);
  const auto docs = service->addFolder("Docs", service->rootFolder());
  const auto file = service->addFile("m.txt", docs, "m");
  registry_->paths().record(docs);
  registry_->paths().record(file);
  auto anchor = currentAnchor();
  CloudItem movedNow = file;
  movedNow.path = "/m.txt";
  movedNow.parentIDs = {""};
  service->pushBatch(ChangeBatch{.updated = {movedNow}});
  // Here the old path arrives one batch after the new one. The index already holds the file's new
  // place, so this deletion must not be turned into a report against the moved file.
  service->pushBatch(ChangeBatch{.deletedPaths = {"/docs/m.txt"}});
  auto o = changes(anchor);
  EXPECT_EQ(reports(*o), std::vector<std::string>{"+" + item(d, file.remoteID)});
}

TEST_F(WorkingSetTest, AnExpiredCursorAbortsAndKeepsNoNewTokens) {
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  const auto b = addAccount(ProviderKind::oneDrive, "b@x");
  // Pushed before the anchor is taken, so "x" lies behind the token and just "y" is new.
  cloud(a)->pushBatch(ChangeBatch{.deletedIDs = {"x"}});
  const auto anchor = currentAnchor();
  cloud(a)->pushBatch(ChangeBatch{.deletedIDs = {"y"}});
  cloud(b)->fail("changes", std::make_exception_ptr(CloudError::changeTokenExpired()));
  auto o = changes(anchor);
  ASSERT_TRUE(o->error());
  EXPECT_TRUE(o->error()->isFileProvider(fp::FileProviderErrorCode::syncAnchorExpired));
  // Account a was handled before b failed, and what was sent to the observer cannot be taken back.
  EXPECT_EQ(reports(*o), std::vector<std::string>{"-" + item(a, "y")});  // already reported stays reported
  // The old anchor still starts from the old token.
  auto retry = changes(anchor);
  // The same deletion is delivered a second time. Reporting from an old anchor again must be
  // acceptable, because otherwise a's changes could be lost when b fails.
  EXPECT_EQ(reports(*retry), std::vector<std::string>{"-" + item(a, "y")});
}

TEST_F(WorkingSetTest, AnAccountWithoutTokensAbortsTheEnumerationButNotTheAnchor) {
  addAccount(ProviderKind::googleDrive, "a@x");
  // The last argument creates the account without sign-in tokens.
  const auto n = addAccount(ProviderKind::dropbox, "n@x", false);
  const auto anchor = WorkingSetEnumerator::decode(currentAnchor());
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->accounts.size(), 2u);
  // The account is listed but has no change token, so code reading an anchor must not expect an
  // entry in tokens for every listed account.
  EXPECT_FALSE(anchor->tokens.contains(n.id));
  auto o = changes(*WorkingSetEnumerator::encode(*anchor));
  ASSERT_TRUE(o->error());
  // One account that is not signed in ends the run with an error, even though the other one is
  // usable.
  EXPECT_TRUE(o->error()->isFileProvider(fp::FileProviderErrorCode::notAuthenticated));
}

TEST_F(WorkingSetTest, SortFoldersFirstIsStable) {
  std::vector<CloudItem> items;
  // Files and folders alternate in the input, so the result shows both the grouping and the kept
  // order within a group: D1 before D2, f1 before f2.
  for (const auto& [name, folder] : std::vector<std::pair<std::string, bool>>{
           {"f1", false}, {"D1", true}, {"f2", false}, {"D2", true}})
    items.push_back(CloudItem{.name = name, .isFolder = folder});
  WorkingSetEnumerator::sortFoldersFirst(items);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"D1", "D2", "f1", "f2"}));
}

}  // namespace
}  // namespace qm
