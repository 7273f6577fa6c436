// Lookup and directory enumeration.

#include <gtest/gtest.h>

#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "tests/QuillmereFS/Volume/VolumeFixture.h"

namespace qm::fs::testing {
namespace {

// Checks how the volume finds a child by name and how it hands out a folder's entries. Each test
// puts files into the fixture's fake provider, or accounts into its list, then asks the volume
// through lookupOutcome and enumerate. A CapacityPacker collects the entries, so names, ids,
// cookies and attributes can be compared. Moving the clock makes a folder's list stale, and the
// provider's record of "list" calls shows whether an answer came from the list already held or
// needed a new one.
class LookupEnumerateTest : public VolumeFixture {};

TEST_F(LookupEnumerateTest, LookupMatchesIgnoringCaseAndCompositionAndAnswersTheStoredName) {
  provider().addFile("README.txt", provider().rootFolder(), "r");
  provider().addFile("Cafe\xCC\x81.txt", provider().rootFolder(), "decomposed");  // "Café" in NFD
  const NodePtr account = accountFolder();
  const auto readme = lookupOutcome(account, "readme.TXT");
  ASSERT_EQ(readme.error, 0);
  // The answer carries the name as the service stores it, not as it was typed: "readme.TXT" comes
  // back as "README.txt".
  EXPECT_EQ(readme.value<1>().bytes(), "README.txt");
  // The stored name is "e" followed by the combining accent U+0301, while this one is the single
  // character U+00C9. They match only if composition and case are both folded.
  const auto cafe = lookupOutcome(account, "CAF\xC3\x89.txt");  // "CAFÉ" in NFC
  ASSERT_EQ(cafe.error, 0);
  EXPECT_EQ(cafe.value<1>().bytes(), "Cafe\xCC\x81.txt");
  EXPECT_EQ(lookupOutcome(account, "missing.txt").error, ENOENT);
}

TEST_F(LookupEnumerateTest, NamesDifferingOnlyInCaseFindTheFirstInChildOrder) {
  provider().addFile("a.txt", provider().rootFolder(), "lower");
  provider().addFile("A.txt", provider().rootFolder(), "upper");
  const NodePtr account = accountFolder();
  CapacityPacker packer;
  ASSERT_EQ(enumerate(account, 0, false, packer).error, 0);
  // "." and ".." take indexes 0 and 1, so index 2 is the first of the two files. The test reads
  // the winner from the enumeration instead of assuming which spelling sorts first.
  ASSERT_EQ(packer.entries.size(), 4u);
  const std::string first = packer.entries[2].name;
  EXPECT_EQ(lookupOutcome(account, "a.txt").value<1>().bytes(), first);
  EXPECT_EQ(lookupOutcome(account, "A.TXT").value<1>().bytes(), first);
}

// With case-sensitive names (the mount's case=sensitive) only the stored name itself finds its child.
TEST_F(LookupEnumerateTest, CaseSensitiveNamesMatchOnlyByteForByte) {
  provider().addFile("README.txt", provider().rootFolder(), "r");
  for (const bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive ? "case-sensitive" : "case-insensitive");
    volume()->setCaseSensitive(caseSensitive);
    const NodePtr account = accountFolder();
    EXPECT_EQ(lookupOutcome(account, "README.txt").value<1>().bytes(), "README.txt");
    const auto other = lookupOutcome(account, "readme.TXT");
    EXPECT_EQ(other.error, caseSensitive ? ENOENT : 0);
    if (!caseSensitive) {
      EXPECT_EQ(other.value<1>().bytes(), "README.txt");
    }
  }
}

TEST_F(LookupEnumerateTest, ProbeNamesAreAnsweredWithoutListingUnlessTheFolderHoldsThem) {
  const CloudItem docs = provider().addFolder("Docs", provider().rootFolder());
  provider().addFile(".hidden", docs, "shown by file managers");
  provider().addFile("._Report", docs, "from a Mac");
  const NodePtr folder = lookup(accountFolder(), "Docs");
  CapacityPacker packer;
  ASSERT_EQ(enumerate(folder, 0, false, packer).error, 0);
  // A stale list: any lookup that reached the listing would start a refresh.
  clock_->advance(31);
  // Forgets the listings made so far, so that the check after the loop counts only what the three
  // probe lookups cause.
  provider().clearCalls();

  for (const char* name : {"._README", ".DS_Store", ".localized"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lookupOutcome(folder, name).error, ENOENT);
  }
  EXPECT_TRUE(provider().calls("list").empty());

  // A listed child of such a name is found like any other name, so what ls shows, stat finds.
  EXPECT_EQ(lookupOutcome(folder, ".hidden").error, 0);
  EXPECT_EQ(lookupOutcome(folder, "._Report").error, 0);
}

TEST_F(LookupEnumerateTest, FilesAndNewFilesAreNoDirectories) {
  provider().addFile("notes.txt", provider().rootFolder(), "n");
  const NodePtr account = accountFolder();
  const NodePtr file = lookup(account, "notes.txt");
  const auto created = create(account, "draft.txt", fsk::ItemType::file);
  ASSERT_EQ(created.error, 0);
  const NodePtr newFile = std::dynamic_pointer_cast<Node>(created.value<0>());
  // One file came from the provider's listing, the other was just made through the volume; both
  // must be refused alike.
  for (const NodePtr& node : {file, newFile}) {
    EXPECT_EQ(lookupOutcome(node, "x").error, ENOTDIR);
    CapacityPacker packer;
    const auto listed = enumerate(node, 0, false, packer);
    EXPECT_EQ(listed.error, ENOTDIR);
    EXPECT_EQ(listed.value<0>(), 77u);  // the verifier passed in
  }
}

TEST_F(LookupEnumerateTest, ListingFailureIsMappedWithTheVerifierPassedIn) {
  provider().addFolder("Docs", provider().rootFolder());
  const NodePtr folder = lookup(accountFolder(), "Docs");
  // Armed only after "Docs" was looked up, since finding it may itself list the root and use up
  // the failure.
  provider().failNext("list", std::make_exception_ptr(CloudError::offline()));
  CapacityPacker packer;
  const auto listed = enumerate(folder, 0, false, packer);
  EXPECT_EQ(listed.error, ENETDOWN);
  EXPECT_EQ(listed.value<0>(), 77u);
  // The first failure is spent and left no list for the folder, so this lookup has to list again
  // and meets the second one.
  provider().failNext("list", std::make_exception_ptr(CloudError::reauthenticationRequired(ProviderKind::googleDrive)));
  EXPECT_EQ(lookupOutcome(folder, "x").error, fsk::kEAUTH);
}

TEST_F(LookupEnumerateTest, EnumerationCookiesAndAttributes) {
  const CloudItem docs = provider().addFolder("Docs", provider().rootFolder());
  const NodePtr account = accountFolder();
  const NodePtr folder = lookup(account, "Docs");

  // An empty folder without attributes: "." and "..", and the folder's generation.
  CapacityPacker empty;
  const auto first = enumerate(folder, 0, false, empty);
  ASSERT_EQ(first.error, 0);
  ASSERT_EQ(empty.entries.size(), 2u);
  EXPECT_EQ(empty.entries[0].name, ".");
  EXPECT_EQ(empty.entries[0].id, folder->id);
  EXPECT_EQ(empty.entries[0].nextCookie, 1u);
  EXPECT_EQ(empty.entries[1].name, "..");
  EXPECT_EQ(empty.entries[1].id, account->id);
  EXPECT_EQ(empty.entries[1].nextCookie, 2u);
  // The verifier is the folder's generation, which is read under the tree lock.
  EXPECT_EQ(first.value<0>(), locked([&](const TreeLock::Held&) { return folder->generation; }));

  // With attributes, "." and ".." are left out; the first child carries next cookie 3.
  provider().addFile("b.txt", docs, "bb");
  provider().addFile("a.txt", docs, "a");
  clock_->advance(31);
  CapacityPacker stale;
  enumerate(folder, 0, true, stale);  // answers the stale list and refreshes it in the background
  // Joins the background refresh (or, were it over, lists once more) before enumerating again.
  const ListingTask refresh =
      locked([&](const TreeLock::Held& held) { return volume()->tree()->joinListingLocked(folder, false, held); });
  // Waits outside the tree lock, which was held only to join the listing.
  ASSERT_NO_THROW(refresh.wait());
  CapacityPacker withAttributes;
  ASSERT_EQ(enumerate(folder, 0, true, withAttributes).error, 0);
  ASSERT_EQ(withAttributes.names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  // Cookies count "." and ".." even when they are left out: those are 1 and 2, so a.txt carries 3.
  EXPECT_EQ(withAttributes.entries[0].nextCookie, 3u);
  ASSERT_TRUE(withAttributes.entries[0].attributes);
  // The content of a.txt is one byte and that of b.txt two, so 1 shows that the attributes belong
  // to the right entry.
  EXPECT_EQ(withAttributes.entries[0].attributes->size, 1u);
  EXPECT_EQ(withAttributes.entries[1].type, fsk::ItemType::file);

  // A packer with room for one entry, then the continuation at cookie 1; a cookie past the end.
  CapacityPacker one(1);
  // A full packer ends the enumeration early without an error.
  ASSERT_EQ(enumerate(folder, 0, false, one).error, 0);
  EXPECT_EQ(one.names(), (std::vector<std::string>{"."}));
  provider().clearCalls();
  CapacityPacker rest;
  // Cookie 1 is the one handed out with ".", so the answer resumes at "..".
  const auto continued = enumerate(folder, 1, false, rest);
  EXPECT_EQ(continued.error, 0);
  EXPECT_EQ(rest.names(), (std::vector<std::string>{"..", "a.txt", "b.txt"}));
  EXPECT_TRUE(provider().calls("list").empty());
  CapacityPacker past;
  // The four entries end at cookie 4, so 9 lies past them: success with nothing packed.
  const auto beyond = enumerate(folder, 9, false, past);
  EXPECT_EQ(beyond.error, 0);
  EXPECT_TRUE(past.entries.empty());
  // The same verifier tells the caller that the folder did not change between the two calls, so
  // its cookies still hold.
  EXPECT_EQ(beyond.value<0>(), continued.value<0>());
}

TEST_F(LookupEnumerateTest, RootListsAccountsWithParentOne) {
  accounts.push_back(CloudAccount{.id = Uuid::random(), .provider = ProviderKind::dropbox, .providerUserID = "u2",
                                  .email = "bob@example.com", .displayName = "Bob"});
  CapacityPacker packer;
  ASSERT_EQ(enumerate(root(), 0, false, packer).error, 0);
  // The two dot entries, the account the fixture starts with and the one added here.
  ASSERT_EQ(packer.entries.size(), 4u);
  EXPECT_EQ(packer.entries[0].id, 2u);
  // The root has no parent node in the volume, so ".." gets the fixed id 1 and not the root's own
  // id 2.
  EXPECT_EQ(packer.entries[1].id, 1u);
  EXPECT_EQ(packer.entries[2].type, fsk::ItemType::directory);
  EXPECT_EQ(packer.entries[3].type, fsk::ItemType::directory);
}

}  // namespace
}  // namespace qm::fs::testing
