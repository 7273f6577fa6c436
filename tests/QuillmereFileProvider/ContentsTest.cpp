/*
 * Fetches file contents through the extension and checks the file handed over, the item that comes
 * with it and the error. Most tests use the fetch helper, which turns the callback request into a
 * blocking call by way of a Completion. The cancelling test works with the progress object itself,
 * because it must act while the download is still running. FakeCloud supplies the bytes and can
 * hold a download halfway.
 */
#include <sys/stat.h>

#include "QuillmereFileProvider/FileProviderExtension.h"
#include "tests/QuillmereFileProvider/ExtensionTestSupport.h"

namespace qm {
namespace {

using Code = fp::FileProviderErrorCode;
using ContentsDone = testing::Completion<std::optional<std::filesystem::path>, std::optional<fp::Item>, std::optional<fp::Error>>;

class ContentsTest : public testing::ExtensionTest {
 protected:
  // Blocks until the handler has run and returns its three values: file, item and error. It also
  // checks what holds for each request made here, a progress of 100 units and a single completion.
  std::tuple<std::optional<std::filesystem::path>, std::optional<fp::Item>, std::optional<fp::Error>> fetch(
      const fp::ItemIdentifier& identifier) {
    ContentsDone done;
    const auto progress = extension_->fetchContents(identifier, std::nullopt, done.handler());
    EXPECT_EQ(progress->totalUnitCount(), 100);
    auto result = done.wait();
    EXPECT_EQ(done.calls(), 1);
    return result;
  }
};

TEST_F(ContentsTest, OnlyRemoteItemsHaveContents) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  // An account folder, two system containers and a text that merely begins like an item
  // identifier.
  for (const auto& identifier : {id(g), std::string(fp::kRootContainerItemIdentifier),
                                 std::string(fp::kTrashContainerItemIdentifier), std::string("item:nonsense")}) {
    const auto [file, item, error] = fetch(identifier);
    EXPECT_FALSE(file);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isFileProvider(Code::noSuchItem)) << identifier;
  }
  // The refusal rests on the identifier alone, so the service must not have been asked.
  EXPECT_TRUE(cloud(g)->calls().empty());
}

TEST_F(ContentsTest, EveryRequestGetsAPrivateFolderOfItsOwn) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  auto google = cloud(g);
  const auto file = google->addFile("a.txt", google->rootFolder(), "hello");
  const auto [first, item1, e1] = fetch(id(file));
  const auto [second, item2, e2] = fetch(id(file));
  ASSERT_TRUE(first && second);
  // The same item is fetched twice, yet the two files must not share a folder. Otherwise one
  // request could disturb the file of the other.
  EXPECT_NE(first->parent_path(), second->parent_path());
  for (const auto& path : {*first, *second}) {
    EXPECT_EQ(path.parent_path().parent_path(), temporaryDirectory());
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0700 lets the owner in and
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
  }
  EXPECT_EQ(item1->filename, "a.txt");
  EXPECT_EQ(item1->documentSize, 5);
  host_->walkTree();
  EXPECT_EQ(host_->fetchContents(id(file)), "hello");
}

TEST_F(ContentsTest, AGoogleDocumentArrivesAsItsExport) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  auto google = cloud(g);
  // The fake adds ".docx" to the file name when it downloads this type. The item must take the
  // same name, although the cloud stores it as "Plan".
  const auto doc = google->addFile("Plan", google->rootFolder(), "docx bytes", "application/vnd.google-apps.document");
  const auto [file, item, error] = fetch(id(doc));
  ASSERT_TRUE(file && item);
  EXPECT_EQ(file->filename(), "Plan.docx");
  EXPECT_EQ(item->filename, "Plan.docx");
}

TEST_F(ContentsTest, ALongNameIsCutForTheFileButNotForTheItem) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  auto google = cloud(g);
  std::string name;
  // Each round adds three bytes, so the name has 300 bytes and 304 with ".txt". That is over the
  // 255 allowed for the file, whose extension must survive the cut.
  for (int i = 0; i < 100; ++i) name += "\xE6\x97\xA5";
  const auto file = google->addFile(name + ".txt", google->rootFolder(), "x");
  const auto [path, item, error] = fetch(id(file));
  ASSERT_TRUE(path && item);
  EXPECT_LE(path->filename().string().size(), 255u);
  EXPECT_TRUE(path->filename().string().ends_with(".txt"));
  EXPECT_EQ(item->filename, name + ".txt");
}

TEST_F(ContentsTest, CancellingADownloadLeavesItsFolder) {
  const auto g = addAccount(ProviderKind::googleDrive, "g@x");
  auto google = cloud(g);
  const auto file = google->addFile("a.txt", google->rootFolder(), "hello");
  // With the hold on, the fake stops after reporting half, so the cancel surely lands in the
  // middle of the download.
  google->holdDownloads(true);
  ContentsDone done;
  const auto progress = extension_->fetchContents(id(file), std::nullopt, done.handler());
  // The fake's 0.5 appears as 50 of the 100 units.
  ASSERT_TRUE(eventually([&] { return progress->completedUnitCount() == 50; }));
  progress->cancel();
  const auto [path, item, error] = done.wait();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isCocoa(fp::CocoaErrorCode::userCancelled));
  // The one entry left is the folder made for this request. The fake gives up before it writes a
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temporaryDirectory()), {}), 1);
}

TEST_F(ContentsTest, FailuresOfTheDomainAndOfPlacement) {
  const auto d = addAccount(ProviderKind::dropbox, "d@x");
  auto dropbox = cloud(d);
  // Added behind the extension's back and never listed, so the extension has had no chance to
  // learn the folder's path.
  const auto folder = dropbox->addFolder("Unseen", dropbox->rootFolder());
  const auto file = dropbox->addFile("f.txt", folder, "x");
  // Its folder's path was never seen: the file is downloaded but cannot be placed.
  auto [path, item, error] = fetch(id(file));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isFileProvider(Code::noSuchItem));
  // Comes last, since without its domain the extension answers providerNotFound.
  fp::ManagerRegistry::remove(domain_);
  std::tie(path, item, error) = fetch(id(folder));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isFileProvider(Code::providerNotFound));
}

}  // namespace
}  // namespace qm
