/*
 * Drives the extension as the system would: looking items up, asking for enumerators, cancelling,
 * invalidating, and walking whole account trees. The accounts and their FakeCloud trees come from
 * the fixture; a test seeds a tree through cloud(), then reads it back through host_ or extension_
 * and compares identifiers, names and parents. Since a seeding cloud and the registry's providers
 * share one state per account, the call log and the gates seen by the test are those the extension
 * runs into.
 */
#include "QuillmereFileProvider/FileProviderExtension.h"

#include "QuillmereFileProvider/Enumerators/EmptyEnumerator.h"
#include "QuillmereFileProvider/Enumerators/FolderEnumerator.h"
#include "QuillmereFileProvider/Enumerators/RootEnumerator.h"
#include "QuillmereFileProvider/Enumerators/WorkingSetEnumerator.h"
#include "tests/QuillmereFileProvider/ExtensionTestSupport.h"

namespace qm {
namespace {

using Code = fp::FileProviderErrorCode;

class FileProviderExtensionTest : public testing::ExtensionTest {};

// Covers the built-in containers, account folders, items, and the ways a lookup can fail. The
// order of steps matters for Dropbox, where an item can be placed only once its folder's path is
// known.
TEST_F(FileProviderExtensionTest, LookupTable) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  // Saved without tokens, so looking up one of its items must fail with notAuthenticated rather
  // than noSuchItem.
  const auto n = addAccount(ProviderKind::oneDrive, "n@x", false);
  auto google = cloud(g), dropbox = cloud(d);
  const auto folder = google->addFolder("Folder", google->rootFolder());
  const auto doc = google->addFile("Plan", folder, "x", "application/vnd.google-apps.document");
  const auto hidden = dropbox->addFolder("Hidden", dropbox->rootFolder());
  const auto deep = dropbox->addFile("deep.txt", hidden, "x");

  EXPECT_EQ(host_->lookUp(std::string(fp::kRootContainerItemIdentifier)), FileProviderItem::rootItem());
  EXPECT_EQ(host_->lookUp(id(g)).filename, "Google Drive");
  // The Google document is stored as "Plan" but shown as "Plan.docx", so the lookup must return
  // the display name, not the stored one.
  const auto item = host_->lookUp(id(doc));
  EXPECT_EQ(item.filename, "Plan.docx");
  EXPECT_EQ(item.parentItemIdentifier, id(folder));

  const struct {
    fp::ItemIdentifier identifier;
    Code code;
  } failures[] = {
      {std::string(fp::kTrashContainerItemIdentifier), Code::noSuchItem},
      {std::string(fp::kWorkingSetContainerItemIdentifier), Code::noSuchItem},
      {"garbage", Code::noSuchItem},
      {ItemID::account(Uuid::random()).identifier(), Code::noSuchItem},
      {ItemID::item(g.id, "gone").identifier(), Code::noSuchItem},
      {ItemID::item(n.id, "x").identifier(), Code::notAuthenticated},
      // The file exists, but its folder's path was never seen: it cannot be placed.
      {id(deep), Code::noSuchItem},
  };
  for (const auto& f : failures)
    EXPECT_TRUE(errorOf([&] { host_->lookUp(f.identifier); }).isFileProvider(f.code)) << f.identifier;

  // Looking the folder up records its path; then the file can be placed.
  EXPECT_EQ(host_->lookUp(id(hidden)).parentItemIdentifier, id(d));
  // The same identifier failed in the table above. The one thing that changed in between is the
  // lookup of Hidden, which recorded its path.
  EXPECT_EQ(host_->lookUp(id(deep)).parentItemIdentifier, id(hidden));

  // The first entry is g, because addAccount appends. saveAccounts then gives the list a new
  // modification time, so the removal counts as a change, and an item that was found before is now
  // gone.
  accounts_.erase(accounts_.begin());
  saveAccounts();
  EXPECT_TRUE(errorOf([&] { host_->lookUp(id(g)); }).isFileProvider(Code::noSuchItem));
}

TEST_F(FileProviderExtensionTest, CancellingALookupCompletesOnceAsUserCancelled) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  auto google = cloud(g);
  const auto file = google->addFile("a", google->rootFolder(), "x");
  // Keeps fetchItem waiting, so the lookup cannot finish by itself before it is cancelled.
  google->holdFetches(true);
  testing::Completion<std::optional<fp::Item>, std::optional<fp::Error>> done;
  const auto progress = extension_->itemForIdentifier(id(file), done.handler());
  EXPECT_EQ(progress->totalUnitCount(), 1);
  // Wait until the provider has been called; otherwise the cancel could arrive before the lookup
  // has reached the service.
  ASSERT_TRUE(eventually([&] { return google->count("fetchItem") == 1; }));
  progress->cancel();
  const auto [item, error] = done.wait();
  EXPECT_FALSE(item);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isCocoa(fp::CocoaErrorCode::userCancelled));
  // Polled rather than checked once, since the progress may be completed a moment after the
  // handler has run.
  EXPECT_TRUE(eventually([&] { return progress->completedUnitCount() == 1; }));
  google->holdFetches(false);
  EXPECT_EQ(done.calls(), 1);
}

// The enumerator is chosen from the form of the identifier alone. A missing item or an unknown
// account still gets a FolderEnumerator, and the error appears when that is listed; only an
// identifier that cannot be parsed fails here.
TEST_F(FileProviderExtensionTest, EnumeratorSelectionMakesNoRequest) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  const auto make = [&](const std::string& container) {
    return extension_->enumeratorForContainerItemIdentifier(container);
  };
  EXPECT_TRUE(dynamic_cast<RootEnumerator*>(make(std::string(fp::kRootContainerItemIdentifier)).get()));
  EXPECT_TRUE(dynamic_cast<EmptyEnumerator*>(make(std::string(fp::kTrashContainerItemIdentifier)).get()));
  EXPECT_TRUE(dynamic_cast<WorkingSetEnumerator*>(make(std::string(fp::kWorkingSetContainerItemIdentifier)).get()));
  EXPECT_TRUE(dynamic_cast<FolderEnumerator*>(make(id(g)).get()));
  EXPECT_TRUE(dynamic_cast<FolderEnumerator*>(make(ItemID::item(g.id, "missing").identifier()).get()));
  EXPECT_TRUE(dynamic_cast<FolderEnumerator*>(make(ItemID::item(Uuid::random(), "x").identifier()).get()));
  EXPECT_TRUE(errorOf([&] { make("nonsense"); }).isFileProvider(Code::noSuchItem));
  EXPECT_TRUE(cloud(g)->calls().empty());
  // cloud() builds its FakeCloud directly and not through the maker, so the line above does not
  // add to this count.
  EXPECT_EQ(makes(g.id), 0);
}

// With no recorded path, invalidate() must leave no file behind; after one path is recorded, it
// must write the index.
TEST_F(FileProviderExtensionTest, InvalidateWritesTheIndexOnlyWhenItChanged) {
  const auto file = LocalStore::url(std::string(DropboxPathIndex::fileName));
  extension_->invalidate();
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  extension_->registry()->paths().record(
      CloudItem{.accountID = d.id, .provider = ProviderKind::dropbox, .remoteID = "1", .path = "/a"});
  extension_->invalidate();
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(FileProviderExtensionTest, TheHostWalksEveryAccountsTree) {
  std::map<fp::ItemIdentifier, std::pair<std::string, fp::ItemIdentifier>> expected;  // id -> (name, parent)
  for (const auto kind : {ProviderKind::googleDrive, ProviderKind::dropbox, ProviderKind::oneDrive}) {
    const auto account = addAccount(kind, std::string(rawValue(kind)) + "@x");
    auto service = cloud(account);
    // Folder A holds B, two.txt and three.txt, so with pages of two its listing needs a second
    // page, and a walk that stopped after the first would lose an item.
    service->state()->pageSize = 2;
    const auto a = service->addFolder("A", service->rootFolder());
    const auto b = service->addFolder("B", a);
    const std::vector<std::pair<CloudItem, fp::ItemIdentifier>> items = {
        {a, id(account)},
        {b, id(a)},
        {service->addFile("one.txt", service->rootFolder(), "1"), id(account)},
        {service->addFile("two.txt", a, "22"), id(a)},
        {service->addFile("three.txt", a, "333"), id(a)},
        {service->addFile("four.txt", b, "4444"), id(b)},
        {service->addFile("five.txt", b, "55555"), id(b)}};
    for (const auto& [item, parent] : items) expected[id(item)] = {item.name, parent};
    // The account folder itself is expected under the root, named after its provider because there
    // is one account of each kind. That makes eight entries per account, 24 in all.
    expected[id(account)] = {std::string(displayName(kind)), std::string(fp::kRootContainerItemIdentifier)};
  }
  host_->walkTree();
  const auto replica = host_->replica();
  std::map<fp::ItemIdentifier, std::pair<std::string, fp::ItemIdentifier>> got;
  for (const auto& [identifier, item] : replica) got[identifier] = {item.filename, item.parentItemIdentifier};
  // Comparing whole maps catches extra items as well as missing, misnamed or misplaced ones. The
  // root container is not in the expected map, so the replica must not hold it.
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qm
