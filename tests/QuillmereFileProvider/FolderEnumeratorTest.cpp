/*
 * Checks the root, trash and folder enumerators against recording observers, which keep the
 * batches, the final result and any change events. The root and trash ones answer before the call
 * returns; a folder listing runs as a task, so those tests wait on the observer. A folder page
 * goes from the page bytes to the provider's token, then to a batch of items parented to the
 * listed folder, then to the next token as the next page. The tests also cover mapped failures,
 * recorded Dropbox paths and cancelling.
 */
#include "QuillmereFileProvider/Enumerators/FolderEnumerator.h"

#include "QuillmereFileProvider/Enumerators/EmptyEnumerator.h"
#include "QuillmereFileProvider/Enumerators/RootEnumerator.h"
#include "tests/QuillmereFileProvider/FileProviderTestSupport.h"
#include "tests/QuillmereFileProvider/RecordingObservers.h"

namespace qm {
namespace {

using testing::RecordingChangeObserver;
using testing::RecordingListObserver;

class EnumeratorTest : public testing::FileProviderTest {
 protected:
  // Lists one page and waits for it to end, well or badly. Check the result with nextPage() or
  // errorOf() afterwards.
  std::shared_ptr<RecordingListObserver> listPage(fp::Enumerator& e, const fp::Page& page) {
    auto observer = std::make_shared<RecordingListObserver>();
    e.enumerateItems(observer, page);
    EXPECT_TRUE(observer->wait());
    return observer;
  }
  // The observer's result holds either the next page or an error, and std::get throws if it is the
  // other one. Calling this after a failed listing therefore fails the test with an exception;
  // errorOf() is the reverse.
  static std::optional<fp::Page> nextPage(const RecordingListObserver& o) {
    return std::get<std::optional<fp::Page>>(o.result);
  }
  static fp::Error errorOf(const RecordingListObserver& o) { return std::get<fp::Error>(o.result); }
  static std::vector<std::string> names(const std::vector<fp::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.filename);
    return out;
  }
};

TEST_F(EnumeratorTest, RootListsAccountFoldersAtOnce) {
  auto registry = makeRegistry();
  RootEnumerator root(registry);
  auto empty = std::make_shared<RecordingListObserver>();
  root.enumerateItems(empty, fp::initialPageSortedByName());
  // No wait() here: the listing must be finished when enumerateItems returns.
  ASSERT_TRUE(empty->finished());
  // With no accounts there is still one batch, an empty one, whereas the trash below delivers
  // none.
  ASSERT_EQ(empty->batches.size(), 1u);
  EXPECT_TRUE(empty->batches[0].empty());
  EXPECT_EQ(nextPage(*empty), std::nullopt);

  addAccount(ProviderKind::dropbox, "a@x");
  addAccount(ProviderKind::dropbox, "b@x");
  addAccount(ProviderKind::oneDrive, "c@x");
  auto three = std::make_shared<RecordingListObserver>();
  // These bytes are no token of any listing; the root ignores the page it is given and returns the
  // whole list.
  root.enumerateItems(three, fp::bytesOf("anything"));
  ASSERT_EQ(three->batches.size(), 1u);
  // The two Dropbox accounts need their emails to be told apart; the single OneDrive account does
  // not.
  EXPECT_EQ(names(three->batches[0]), (std::vector<std::string>{"Dropbox (a@x)", "Dropbox (b@x)", "OneDrive"}));
}

TEST_F(EnumeratorTest, ChangesAndAnchorsOfTheThreeAreConstantAndAtOnce) {
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  auto registry = makeRegistry();
  RootEnumerator root(registry);
  EmptyEnumerator empty;
  FolderEnumerator folder(registry, ItemID::account(a.id));
  const std::pair<fp::Enumerator*, const char*> all[] = {{&root, "root"}, {&empty, "empty"}, {&folder, "folder"}};
  for (const auto& [e, anchor] : all) {
    auto changes = std::make_shared<RecordingChangeObserver>();
    // The byte 0xFF is not valid in UTF-8, so this also shows that the anchor is handed back byte
    // for byte and never read as text.
    e->enumerateChanges(changes, fp::bytesOf("whatever \xFF"));
    ASSERT_EQ(changes->finishes, 1);
    EXPECT_EQ(changes->anchor(), std::make_pair(fp::bytesOf("whatever \xFF"), false));
    EXPECT_TRUE(changes->events.empty());
    std::optional<fp::SyncAnchor> got;
    e->currentSyncAnchor([&](std::optional<fp::SyncAnchor> value) { got = value; });
    // The anchor is a fixed word for each enumerator, and the callback must have run before this
    // line, since nothing waits for it.
    EXPECT_EQ(got, fp::bytesOf(anchor));
  }
  auto trash = std::make_shared<RecordingListObserver>();
  empty.enumerateItems(trash, fp::initialPageSortedByDate());
  ASSERT_TRUE(trash->finished());
  EXPECT_TRUE(trash->batches.empty());
  // Even the folder enumerator answers about changes and anchors without asking the service.
  EXPECT_EQ(cloud(a)->calls().size(), 0u);
}

TEST_F(EnumeratorTest, FolderPagesFollowTheProvidersTokensIncludingAnEmptyPage) {
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  auto service = cloud(a);
  const auto root = service->rootFolder();
  const auto f1 = service->addFile("one", root, "1");
  const auto f2 = service->addFile("two", root, "2");
  // Three scripted pages: one item, none, one item. The empty page in the middle still has a
  // token, so a listing that took an empty page for the end would miss "two".
  service->state()->scriptedPages = std::map<std::string, CloudPage>{
      {"", CloudPage{{f1}, "t1"}}, {"t1", CloudPage{{}, "t2"}}, {"t2", CloudPage{{f2}, std::nullopt}}};
  auto registry = makeRegistry();
  FolderEnumerator folder(registry, ItemID::account(a.id));

  auto first = listPage(folder, fp::initialPageSortedByName());
  ASSERT_EQ(first->batches.size(), 1u);
  EXPECT_EQ(names(first->batches[0]), std::vector<std::string>{"one"});
  EXPECT_EQ(first->batches[0][0].parentItemIdentifier, ItemID::account(a.id).identifier());
  EXPECT_EQ(nextPage(*first), fp::bytesOf("t1"));
  auto second = listPage(folder, *nextPage(*first));
  ASSERT_EQ(second->batches.size(), 1u);
  // The empty page is delivered as an empty batch, and the token after it is still passed on.
  EXPECT_TRUE(second->batches[0].empty());
  EXPECT_EQ(nextPage(*second), fp::bytesOf("t2"));
  auto third = listPage(folder, *nextPage(*second));
  EXPECT_EQ(names(third->batches[0]), std::vector<std::string>{"two"});
  EXPECT_EQ(nextPage(*third), std::nullopt);

  // A page that is not UTF-8 was never ours: the listing starts again.
  auto again = listPage(folder, fp::Page{'t', 0xC3, 0x28});
  // 0xC3 opens a two-byte character, but 0x28 cannot continue one, so the bytes are not valid
  // text. The listing falls back to the first page, whose next token is t1 again.
  EXPECT_EQ(nextPage(*again), fp::bytesOf("t1"));
  // Four listings make exactly four calls, with "-" for a missing token. The account folder itself
  // needs no fetchItem.
  EXPECT_EQ(service->calls(), (std::vector<std::string>{"list root -", "list root t1", "list root t2", "list root -"}));
}

TEST_F(EnumeratorTest, AFolderListedAsItsOwnChildIsLeftOut) {
  const auto a = addAccount(ProviderKind::oneDrive, "a@x");
  auto service = cloud(a);
  const auto docs = service->addFolder("Docs", service->rootFolder());
  const auto inside = service->addFile("in.txt", docs, "i");
  // The script makes Docs appear in its own listing. Passed on, it would be a folder that is its
  // own parent, so it must be dropped while its real child stays.
  service->state()->scriptedPages = std::map<std::string, CloudPage>{{"", CloudPage{{docs, inside}, std::nullopt}}};
  FolderEnumerator folder(makeRegistry(), ItemID::item(a.id, docs.remoteID));
  auto listed = listPage(folder, fp::initialPageSortedByName());
  ASSERT_EQ(listed->batches.size(), 1u);
  EXPECT_EQ(names(listed->batches[0]), std::vector<std::string>{"in.txt"});
}

TEST_F(EnumeratorTest, ItemsAreParentedToTheListedFolderAndDropboxPathsAreRecorded) {
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  auto service = cloud(d);
  const auto photos = service->addFolder("Photos", service->rootFolder());
  const auto trip = service->addFolder("Trip", photos);
  const auto pic = service->addFile("pic.jpg", trip, "jpg");
  auto registry = makeRegistry();

  FolderEnumerator top(registry, ItemID::account(d.id));
  // Listing the top records the path of Photos, and listing Photos below records that of Trip.
  listPage(top, fp::initialPageSortedByName());
  FolderEnumerator inPhotos(registry, ItemID::item(d.id, photos.remoteID));
  auto page = listPage(inPhotos, fp::initialPageSortedByName());
  EXPECT_EQ(page->batches[0][0].parentItemIdentifier, ItemID::item(d.id, photos.remoteID).identifier());
  EXPECT_FALSE(registry->paths().isDirty());  // saved after each page
  // A change report of an item below can now name its parent.
  EXPECT_EQ(registry->parentIdentifier(pic), ItemID::item(d.id, trip.remoteID).identifier());
}

TEST_F(EnumeratorTest, FailuresArriveAsMappedErrors) {
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  const auto noTokens = addAccount(ProviderKind::oneDrive, "n@x", false);
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  // The failure sits in the state of account a, so the other cases fail for their own reasons: no
  // tokens, an unknown account, and a folder that does not exist.
  cloud(a)->fail("list", std::make_exception_ptr(CloudError::offline()));
  auto registry = makeRegistry();
  const struct {
    ItemID container;
    fp::FileProviderErrorCode code;
  } cases[] = {
      {ItemID::account(a.id), fp::FileProviderErrorCode::serverUnreachable},
      {ItemID::account(noTokens.id), fp::FileProviderErrorCode::notAuthenticated},
      {ItemID::account(Uuid::random()), fp::FileProviderErrorCode::noSuchItem},
      {ItemID::item(d.id, "gone"), fp::FileProviderErrorCode::noSuchItem},
  };
  for (const auto& c : cases) {
    FolderEnumerator e(registry, c.container);
    auto o = listPage(e, fp::initialPageSortedByName());
    // A failed listing must deliver no items before its error, not even an empty batch.
    EXPECT_TRUE(o->batches.empty());
    EXPECT_TRUE(errorOf(*o).isFileProvider(c.code)) << c.container.identifier() << " " << errorOf(*o).code();
  }
}

// Starts two listings on one enumerator and holds both. invalidate() must end the newer one as
// cancelled, while the older one goes on and delivers its items.
TEST_F(EnumeratorTest, InvalidateCancelsOnlyTheLatestListing) {
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  auto service = cloud(d);
  const auto photos = service->addFolder("Photos", service->rootFolder());
  service->addFile("a.jpg", photos, "a");
  auto registry = makeRegistry();
  FolderEnumerator folder(registry, ItemID::item(d.id, photos.remoteID));

  service->holdFetches(true);  // the Dropbox folder is fetched first, and waits
  auto older = std::make_shared<RecordingListObserver>();
  auto newer = std::make_shared<RecordingListObserver>();
  folder.enumerateItems(older, fp::initialPageSortedByName());
  // The order of these two calls decides the outcome: the second becomes the latest listing, the
  // one that invalidate() cancels.
  folder.enumerateItems(newer, fp::initialPageSortedByName());
  folder.invalidate();
  ASSERT_TRUE(newer->wait());
  EXPECT_TRUE(errorOf(*newer).isCocoa(fp::CocoaErrorCode::userCancelled));
  // The gate is still closed, so the older listing can only have finished here if it was cancelled
  // too.
  EXPECT_FALSE(older->finished());
  // Open the gate before waiting for the older listing, or wait() would have nothing to wait for
  // until its limit.
  service->holdFetches(false);
  ASSERT_TRUE(older->wait());
  ASSERT_EQ(older->batches.size(), 1u);
  EXPECT_EQ(names(older->batches[0]), std::vector<std::string>{"a.jpg"});
}

}  // namespace
}  // namespace qm
