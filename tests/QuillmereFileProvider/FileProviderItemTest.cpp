/*
 * Checks how a CloudItem, an account or the root becomes a FileProviderItem: file name, type,
 * size, capabilities and the two version strings. The helper file() builds one fixed item, and the
 * tests vary a field at a time and compare the exact text that comes out. The content version is
 * built from hash, size and modification time; the metadata version wraps it together with the
 * shown name and the parent. The exact strings matter because a changed version tells the system
 * that an item has changed.
 */
#include "QuillmereFileProvider/FileProviderItem.h"

#include <gtest/gtest.h>

#include "QuillmereKit/Model/ContentHash.h"

namespace qm {
namespace {

const Uuid kAccount = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// The fixed hash "abc", size 42 and time of 60 seconds are what produce the "abc|42|60.0" expected
// throughout this file.
CloudItem file(std::string name, std::optional<std::string> mime = std::nullopt) {
  return CloudItem{.accountID = kAccount, .provider = ProviderKind::googleDrive, .remoteID = "r1",
                   .name = std::move(name), .size = 42, .modifiedAt = Date::fromUnixSeconds(60),
                   .mimeType = std::move(mime), .hashes = {ContentHash{HashAlgorithm::md5, "abc"}}};
}

std::string text(const fp::Bytes& b) { return fp::textOf(b); }

TEST(FileProviderItemTest, ItemTable) {
  // Slash and colon cannot stay in a shown name; both turn into a dash, giving "a-b-c".
  CloudItem folder = file("a/b:c");
  folder.isFolder = true;
  // Google documents, sheets, slides and drawings get an export extension unless the name already
  // ends in it, whatever the case: "Budget.XLSX" stays as it is. They show no size and have
  // capabilities 37 instead of 47, yet their content version still contains the 42. A form is not
  // converted and keeps its size and 47.
  const struct {
    CloudItem item;
    std::string filename;
    std::string type;
    std::optional<std::int64_t> size;
    fp::ItemCapabilities::Bits capabilities;
    std::string contentVersion;
  } cases[] = {
      {folder, "a-b-c", "public.folder", std::nullopt, 47, "folder"},
      {file(""), "Untitled", "public.data", 42, 47, "abc|42|60.0"},
      {file("Plan", "application/vnd.google-apps.document"), "Plan.docx",
       "org.openxmlformats.wordprocessingml.document", std::nullopt, 37, "abc|42|60.0"},
      {file("Budget", "application/vnd.google-apps.spreadsheet"), "Budget.xlsx",
       "org.openxmlformats.spreadsheetml.sheet", std::nullopt, 37, "abc|42|60.0"},
      {file("Budget.XLSX", "application/vnd.google-apps.spreadsheet"), "Budget.XLSX",
       "org.openxmlformats.spreadsheetml.sheet", std::nullopt, 37, "abc|42|60.0"},
      {file("Deck", "application/vnd.google-apps.presentation"), "Deck.pptx",
       "org.openxmlformats.presentationml.presentation", std::nullopt, 37, "abc|42|60.0"},
      {file("Sketch.PNG", "application/vnd.google-apps.drawing"), "Sketch.PNG", "public.png", std::nullopt, 37,
       "abc|42|60.0"},
      {file("Survey", "application/vnd.google-apps.form"), "Survey", "", 42, 47, "abc|42|60.0"},
  };
  for (const auto& c : cases) {
    const FileProviderItem item(c.item, "acct:P");
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(item.itemIdentifier, "item:11111111-2222-4333-8444-555555555555:r1");
    EXPECT_EQ(item.parentItemIdentifier, "acct:P");
    EXPECT_EQ(item.filename, c.filename);
    // An empty type in the table means the type is not checked, as for the form.
    if (!c.type.empty()) {
      EXPECT_EQ(item.contentType.identifier(), c.type);
    }
    EXPECT_EQ(item.documentSize, c.size);
    EXPECT_EQ(item.capabilities, c.capabilities);
    EXPECT_EQ(item.contentPolicy, 1);
    EXPECT_EQ(text(item.itemVersion.contentVersion), c.contentVersion);
    // For the first document this gives "3|Plan.docx|acct:P|abc|42|60.0". The shown name goes in,
    // not the stored "Plan", so a change in how names are shown also changes this version.
    EXPECT_EQ(text(item.itemVersion.metadataVersion), "3|" + c.filename + "|acct:P|" + c.contentVersion);
  }
}

TEST(FileProviderItemTest, LongNamesAreShownWhole) {
  std::string name;
  // Three bytes for each of 100 characters; with ".txt" the name is 304 bytes, above the 255 that
  // many file systems allow, and still must not be shortened.
  for (int i = 0; i < 100; ++i) name += "\xE6\x97\xA5";  // 300 bytes
  EXPECT_EQ(FileProviderItem(file(name + ".txt"), "p").filename, name + ".txt");
  // The explicit length of 3 keeps the NUL inside the string; without it the name would end at
  // "a". The NUL becomes a dash like the other forbidden characters.
  EXPECT_EQ(FileProviderItem(file(std::string("a\0b", 3)), "p").filename, "a-b");
}

TEST(FileProviderItemTest, VersionsFollowContentsAndPlace) {
  CloudItem bare = file("x");
  bare.hashes.clear();
  bare.size.reset();
  bare.modifiedAt.reset();
  // A missing hash and a missing date leave their fields empty, while a missing size is written as
  // -1, which keeps it apart from an empty file's 0.
  EXPECT_EQ(text(FileProviderItem(bare, "p").itemVersion.contentVersion), "|-1|");

  CloudItem later = file("x");
  later.modifiedAt = Date::fromUnixSeconds(60.25);
  // Fractions of a second are kept, so two edits within one second still get different versions.
  // The larger date below must come out in plain digits, neither rounded nor with an exponent.
  EXPECT_EQ(text(FileProviderItem(later, "p").itemVersion.contentVersion), "abc|42|60.25");
  later.modifiedAt = Date::fromUnixSeconds(1700000000.5);
  EXPECT_EQ(text(FileProviderItem(later, "p").itemVersion.contentVersion), "abc|42|1700000000.5");

  // The same file in two folders: a move must change the metadata version but not the content
  // version, as the contents are the same.
  const FileProviderItem here(file("x"), "acct:A"), there(file("x"), "item:B");
  EXPECT_EQ(here.itemVersion.contentVersion, there.itemVersion.contentVersion);
  EXPECT_NE(here.itemVersion.metadataVersion, there.itemVersion.metadataVersion);
}

TEST(FileProviderItemTest, AccountFoldersAndRoot) {
  const CloudAccount one{.id = kAccount, .provider = ProviderKind::dropbox, .email = "me/you@example.com"};
  const CloudAccount two{.id = Uuid::random(), .provider = ProviderKind::dropbox, .email = "b@example.com"};
  // The second argument is the full account list. The email is added to the name only if another
  // account there has the same provider.
  const auto alone = FileProviderItem::accountFolder(one, {one});
  EXPECT_EQ(alone.itemIdentifier, "acct:11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(alone.parentItemIdentifier, fp::kRootContainerItemIdentifier);
  EXPECT_EQ(alone.filename, "Dropbox");
  EXPECT_EQ(alone.capabilities, 3u);
  EXPECT_EQ(alone.contentType, fp::UTType::folder());
  EXPECT_FALSE(alone.documentSize);
  EXPECT_EQ(text(alone.itemVersion.contentVersion), "account");

  const auto shared = FileProviderItem::accountFolder(one, {one, two});
  EXPECT_EQ(shared.filename, "Dropbox (me-you@example.com)");
  // The metadata version holds the name before cleaning, so the slash stays here while the file
  // name above shows a dash.
  EXPECT_EQ(text(shared.itemVersion.metadataVersion), "Dropbox (me/you@example.com)");
  EXPECT_NE(FileProviderItem::accountFolder(two, {one, two}).filename, shared.filename);

  const auto root = FileProviderItem::rootItem();
  EXPECT_EQ(root.itemIdentifier, fp::kRootContainerItemIdentifier);
  // The root is its own parent, which ends any walk up the tree.
  EXPECT_EQ(root.parentItemIdentifier, fp::kRootContainerItemIdentifier);
  EXPECT_EQ(root.filename, "Quillmere");
  EXPECT_EQ(root.capabilities, 1u);
  EXPECT_EQ(text(root.itemVersion.contentVersion), "root");
  EXPECT_EQ(text(root.itemVersion.metadataVersion), "root");
}

}  // namespace
}  // namespace qm
