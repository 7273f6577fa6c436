/*
 * Checks how an AccountRegistry turns the saved account list into provider objects, and how it
 * works out the parent of an item or the folder behind a container. Each test saves accounts
 * through the fixture, builds a registry and compares its answers. Where staleness is the point,
 * the saved list changes while the same registry lives on. FakeCloud plays the services, so remote
 * calls and provider builds can be counted.
 */
#include "QuillmereFileProvider/AccountRegistry.h"

#include "QuillmereFileProvider/FileProviderError.h"
#include "tests/QuillmereFileProvider/FileProviderTestSupport.h"

namespace qm {
namespace {

using testing::FakeCloud;

class AccountRegistryTest : public testing::FileProviderTest {};

// Catches whatever the call throws and converts it with fileProviderError, so the tests compare
// the converted error and not the type thrown inside the registry. A call that throws nothing
// fails the test, and the dummy error lets the caller's own checks still run.
fp::Error errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return fileProviderError(std::current_exception());
  }
  ADD_FAILURE() << "no error";
  return fp::Error("none", 0);
}

TEST_F(AccountRegistryTest, AChangedRecordRebuildsOnlyThatProvider) {
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  const auto b = addAccount(ProviderKind::oneDrive, "b@x");
  auto registry = makeRegistry();
  const auto pa = registry->provider(a.id);
  const auto pb = registry->provider(b.id);
  EXPECT_EQ(registry->provider(a.id), pa);
  EXPECT_EQ(makes(a.id), 1);

  // Only the first record changes. The same registry must then build a second provider for a,
  // while b keeps its pointer and its count of 1.
  accounts_[0].displayName = "Renamed";
  saveAccounts();
  const auto pa2 = registry->provider(a.id);
  EXPECT_NE(pa2, pa);
  EXPECT_EQ(pa2->account().displayName, "Renamed");
  EXPECT_EQ(registry->provider(b.id), pb);
  EXPECT_EQ(makes(a.id), 2);
  EXPECT_EQ(makes(b.id), 1);
}

TEST_F(AccountRegistryTest, ARemovedAccountIsNoSuchItemButKeepsItsRootId) {
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  auto registry = makeRegistry();
  // Asked while the record still exists, so the registry has the root id before the account goes.
  // The same question after the removal must still give ROOTID.
  EXPECT_EQ(registry->rootParentID(a.id), "ROOTID");
  accounts_.clear();
  saveAccounts();
  EXPECT_TRUE(errorOf([&] { registry->account(a.id); }).isFileProvider(fp::FileProviderErrorCode::noSuchItem));
  EXPECT_TRUE(errorOf([&] { registry->provider(a.id); }).isFileProvider(fp::FileProviderErrorCode::noSuchItem));
  EXPECT_EQ(registry->rootParentID(a.id), "ROOTID");
}

TEST_F(AccountRegistryTest, NoTokensIsNotAuthenticatedAndNothingIsCached) {
  // The false leaves the account without tokens until storeTokens is called below.
  const auto a = addAccount(ProviderKind::dropbox, "a@x", false);
  auto registry = makeRegistry();
  EXPECT_TRUE(errorOf([&] { registry->provider(a.id); }).isFileProvider(fp::FileProviderErrorCode::notAuthenticated));
  // The failed request built no provider. The failure isn't remembered either: once tokens are
  // stored, the same registry succeeds with its first build.
  EXPECT_EQ(makes(a.id), 0);
  storeTokens(a.id);
  EXPECT_NE(registry->provider(a.id), nullptr);
  EXPECT_EQ(makes(a.id), 1);
}

TEST_F(AccountRegistryTest, AMissingAccountsFileIsReadAgainAtEveryCall) {
  // The registry is used before an account has been saved, so the empty list it first reports must
  // not stick.
  auto registry = makeRegistry();
  EXPECT_TRUE(registry->currentAccounts().empty());
  const auto a = addAccount(ProviderKind::googleDrive, "a@x");
  ASSERT_EQ(registry->currentAccounts().size(), 1u);
  EXPECT_EQ(registry->currentAccounts()[0], a);
}

TEST_F(AccountRegistryTest, ParentIdentifiersPerService) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  const auto o = addAccount(ProviderKind::oneDrive, "o@x");
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  auto registry = makeRegistry();
  const auto acct = [](const CloudAccount& a) { return ItemID::account(a.id).identifier(); };
  const auto item = [](const CloudAccount& a, std::string r) { return ItemID::item(a.id, std::move(r)).identifier(); };
  // Builds an item whose only telling part is its parent list, since that is what the cases below
  // vary.
  const auto of = [](const CloudAccount& a, std::vector<std::string> parents) {
    return CloudItem{.accountID = a.id, .provider = a.provider, .remoteID = "x", .parentIDs = std::move(parents)};
  };
  // Recorded in lower case on purpose: the case with "/Photos" must still find idP. "/Unseen" is
  // not recorded, so it has no parent to offer.
  registry->paths().record(CloudItem{.accountID = d.id, .provider = ProviderKind::dropbox, .remoteID = "idP",
                                     .path = "/photos"});
  // For Google Drive the first parent decides: {"ROOTID", "F"} gives the account folder and {"F",
  // "root"} gives F. Both "root" and the service's own root id stand for the account folder. An
  // empty list means no known parent for Google Drive, but the account folder for Dropbox.
  const struct {
    CloudItem item;
    std::optional<std::string> parent;
  } cases[] = {
      {of(g, {"root"}), acct(g)},
      {of(g, {"ROOTID", "F"}), acct(g)},
      {of(g, {"F", "root"}), item(g, "F")},
      {of(g, {}), std::nullopt},
      {of(o, {"ROOTID"}), acct(o)},
      {of(o, {"F!1"}), item(o, "F!1")},
      {of(d, {""}), acct(d)},
      {of(d, {}), acct(d)},
      {of(d, {"/Photos"}), item(d, "idP")},
      {of(d, {"/Unseen"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry->parentIdentifier(c.item), c.parent) << c.item.parentIDs.size();
  // The root id is asked once per account and then kept.
  EXPECT_EQ(cloud(g)->count("rootParentID"), 1);
  // Without a parent there is no item, unless the caller passes one to fall back on, which is then
  // used as it is.
  EXPECT_FALSE(registry->makeItem(of(d, {"/Unseen"}), std::nullopt));
  EXPECT_EQ(registry->makeItem(of(d, {"/Unseen"}), "p")->parentItemIdentifier, "p");
}

TEST_F(AccountRegistryTest, ParentFolders) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  auto registry = makeRegistry();
  auto dropbox = cloud(d);
  const auto photos = dropbox->addFolder("Photos", dropbox->rootFolder());

  EXPECT_EQ(registry->parentFolder(ItemID::account(g.id)).remoteID, "root");
  const auto stub = registry->parentFolder(ItemID::item(g.id, "F"));
  EXPECT_EQ(stub.remoteID, "F");
  EXPECT_TRUE(stub.isFolder);
  EXPECT_EQ(stub.provider, ProviderKind::googleDrive);
  // Both answers above came from the identifiers alone: the service was not called.
  EXPECT_EQ(cloud(g)->calls().size(), 0u);

  // A Dropbox parent needs its path, which the identifier doesn't hold. The folder was added
  // straight to the fake, so the path has to come from there, and an id the fake doesn't know ends
  // as noSuchItem.
  EXPECT_EQ(registry->parentFolder(ItemID::item(d.id, photos.remoteID)).path, "/Photos");
  EXPECT_TRUE(errorOf([&] { registry->parentFolder(ItemID::item(d.id, "gone")); })
                  .isFileProvider(fp::FileProviderErrorCode::noSuchItem));
  // These containers belong to no account, so there is no service folder to add to.
  for (const auto& container : {ItemID::root(), ItemID::trash(), ItemID::workingSet()}) {
    const auto error = errorOf([&] { registry->parentFolder(container); });
    EXPECT_TRUE(error.isCocoa(fp::CocoaErrorCode::featureUnsupported));
    EXPECT_EQ(error.localizedDescription(), "Items can't be added here. Open one of your account folders first.");
  }
}

}  // namespace
}  // namespace qm
