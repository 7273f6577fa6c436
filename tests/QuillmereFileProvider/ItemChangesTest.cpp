/*
 * Sends creates, modifications and deletions through a host object to fake Google Drive and
 * Dropbox accounts. The tests look at three places: the item or error handed back, the calls
 * recorded by the fake service, and the posts_ counter. Read together they tell a refusal made
 * before any request from one made by the service, since the first leaves the call log empty.
 * posts_ rises for a change that went through and stays put for a refusal or for a create answered
 * with an existing item. Templates stand for new items, while edits start from a copy of what the
 * host's replica holds.
 */
#include <fstream>

#include "QuillmereFileProvider/FileProviderExtension.h"
#include "tests/QuillmereFileProvider/ExtensionTestSupport.h"

namespace qm {
namespace {

using Code = fp::FileProviderErrorCode;

// The fixture puts one folder with a Google document and a plain file into the Google account and
// leaves the Dropbox account empty.
class ItemChangesTest : public testing::ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    g_ = addAccount(ProviderKind::googleDrive, "g@x");
    d_ = addAccount(ProviderKind::dropbox, "d@x");
    google_ = cloud(g_);
    dropbox_ = cloud(d_);
    folder_ = google_->addFolder("Folder", google_->rootFolder());
    doc_ = google_->addFile("Plan", folder_, "doc", "application/vnd.google-apps.document");
    file_ = google_->addFile("a.txt", folder_, "aaa");
    contents_ = env_.root() / "upload.bin";
    // These are nine bytes, which is where the documentSize of 9 in later tests comes from.
    std::ofstream(contents_) << "new bytes";
    // The walk has to follow the setup of the cloud items, because known() looks them up in the
    // replica with at(), which throws for an absent key. The call logs are cleared afterwards so
    // that the tests count their own requests and not those of the walk.
    host_->walkTree();
    google_->clearCalls();
    dropbox_->clearCalls();
  }
  static fp::Item folderTemplate(const fp::ItemIdentifier& parent, const std::string& name) {
    return fp::Item{.parentItemIdentifier = parent, .filename = name, .contentType = fp::UTType::folder()};
  }
  static fp::Item fileTemplate(const fp::ItemIdentifier& parent, const std::string& name) {
    return fp::Item{.parentItemIdentifier = parent, .filename = name, .contentType = fp::UTType("public.plain-text")};
  }
  fp::Item known(const CloudItem& item) { return host_->replica().at(id(item)); }
  // Gives the message of a featureUnsupported error. Other errors become "(other)", so a wrong
  // error kind shows up as a text mismatch in the comparison.
  static std::string refusal(const fp::Error& e) {
    return e.isCocoa(fp::CocoaErrorCode::featureUnsupported) ? e.localizedDescription().value_or("") : "(other)";
  }

  CloudAccount g_, d_;
  std::shared_ptr<testing::FakeCloud> google_, dropbox_;
  CloudItem folder_, doc_, file_;
  std::filesystem::path contents_;
};

TEST_F(ItemChangesTest, IgnoredNamesAreExcludedWithoutARequest) {
  for (const char* name : {".DS_Store", "._a.txt", ".localized", ".~lock.a.odt#", "Icon\r"}) {
    EXPECT_TRUE(errorOf([&] { host_->create(fileTemplate(id(folder_), name), contents_); })
                    .isFileProvider(Code::excludedFromSync))
        << name;
  }
  EXPECT_TRUE(google_->calls().empty());
  // Near misses must still upload: "Icon" lacks the trailing carriage return of the ignored name,
  // and ".DS_Store.bak" merely begins with one. Hence two uploads and two posts.
  host_->create(fileTemplate(id(folder_), "Icon"), contents_);
  host_->create(fileTemplate(id(folder_), ".DS_Store.bak"), contents_);
  EXPECT_EQ(google_->count("upload"), 2);
  EXPECT_EQ(posts_, 2);
}

TEST_F(ItemChangesTest, RefusalsCarryTheirMessagesAndSendNothing) {
  const std::string topLevel = "Items can't be added at the top level of Quillmere. Put them in one of your account folders.";
  const std::string root(fp::kRootContainerItemIdentifier);
  fp::Item link = fileTemplate(id(folder_), "link");
  link.contentType = fp::UTType::symbolicLink();
  // The lambdas capture link, root and topLevel by reference and run in the loop below, so those
  // locals must be declared before the table and outlive it.
  const struct {
    const char* what;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"symlink", [&] { host_->create(link, std::nullopt); }, "Symbolic links can't be uploaded to cloud storage."},
      {"root", [&] { host_->create(folderTemplate(root, "New"), std::nullopt); }, topLevel},
      {"trash", [&] { host_->create(folderTemplate(std::string(fp::kTrashContainerItemIdentifier), "N"), std::nullopt); },
       topLevel},
      {"garbage", [&] { host_->create(folderTemplate("garbage", "N"), std::nullopt); }, topLevel},
      {"no contents", [&] { host_->create(fileTemplate(id(folder_), "n.txt"), std::nullopt); },
       "No file contents were provided."},
      {"account folder", [&] { host_->modify(host_->replica().at(id(g_)), fp::ItemFields::filename); },
       "Quillmere's top-level folders can't be changed in Finder. Manage accounts in the Quillmere app."},
      {"root item", [&] { host_->modify(FileProviderItem::rootItem(), fp::ItemFields::filename); },
       "Quillmere's top-level folders can't be changed in Finder. Manage accounts in the Quillmere app."},
  };
  // The label is printed on a mismatch, because several cases share the same expected message.
  for (const auto& c : cases) EXPECT_EQ(refusal(errorOf(c.call)), c.message) << c.what;
  EXPECT_TRUE(google_->calls().empty());
  EXPECT_EQ(posts_, 0);
}

TEST_F(ItemChangesTest, MovesAndRenamesThatCannotBeExpressedAreRefused) {
  // An edit is a replica copy with one field altered, plus a flag naming that field. The flag
  // tells the extension what to act on.
  fp::Item toRoot = known(file_);
  toRoot.parentItemIdentifier = std::string(fp::kRootContainerItemIdentifier);
  EXPECT_EQ(refusal(errorOf([&] { host_->modify(toRoot, fp::ItemFields::parentItemIdentifier); })),
            "Items can't be moved to the top level of Quillmere.");
  // The new parent is a valid account folder, so what makes this fail is that it belongs to
  // another account than the file.
  fp::Item elsewhere = known(file_);
  elsewhere.parentItemIdentifier = id(d_);
  EXPECT_EQ(refusal(errorOf([&] { host_->modify(elsewhere, fp::ItemFields::parentItemIdentifier); })),
            "Moving between different cloud accounts isn't supported. Copy the item instead (hold Option while "
            "dragging), then delete the original.");
  fp::Item renamedDoc = known(doc_);
  renamedDoc.filename = "Budget.docx";
  EXPECT_EQ(refusal(errorOf([&] { host_->modify(renamedDoc, fp::ItemFields::filename); })),
            "Rename Google Docs, Sheets and Slides in Google Drive.");
  // The sum is zero only if neither call was sent, so the three refusals above came before any
  // move or rename request.
  EXPECT_EQ(google_->count("move") + google_->count("rename"), 0);
  // The presented name unchanged is no rename.
  host_->modify(known(doc_), fp::ItemFields::filename);
  EXPECT_EQ(google_->count("rename"), 0);
  // A Drive folder has a Workspace type too, and is renamed.
  google_->state()->items.at(folder_.remoteID).mimeType = "application/vnd.google-apps.folder";
  fp::Item renamedFolder = known(folder_);
  renamedFolder.filename = "Renamed";
  EXPECT_EQ(host_->modify(renamedFolder, fp::ItemFields::filename).filename, "Renamed");
  EXPECT_EQ(google_->count("rename"), 1);
  // One post comes from the unchanged document name and one from the folder rename. A rename that
  // sends nothing to the service still counts as a completed change.
  EXPECT_EQ(posts_, 2);
}

TEST_F(ItemChangesTest, MayAlreadyExistFindsAccountFoldersAndFoldersOnly) {
  const std::string root(fp::kRootContainerItemIdentifier);
  // With mayAlreadyExist, a folder template at the top level is matched by name to an account
  // folder. The same template without the option is refused just below, so the lookup must run
  // before the top-level refusal.
  const auto account = host_->create(folderTemplate(root, "Google Drive"), std::nullopt,
                                     fp::CreateItemOptions::mayAlreadyExist);
  EXPECT_EQ(account.itemIdentifier, id(g_));
  EXPECT_EQ(refusal(errorOf([&] { host_->create(folderTemplate(root, "Google Drive"), std::nullopt); })),
            "Items can't be added at the top level of Quillmere. Put them in one of your account folders.");
  const auto existing = host_->create(folderTemplate(id(g_), "Folder"), std::nullopt,
                                      fp::CreateItemOptions::mayAlreadyExist);
  EXPECT_EQ(existing.itemIdentifier, id(folder_));
  // Both answers so far were existing items, so nothing was created and nothing posted.
  EXPECT_EQ(posts_, 0);
  EXPECT_EQ(google_->count("createFolder"), 0);
  // A file of that name is no folder.
  const auto made = host_->create(folderTemplate(id(folder_), "a.txt"), std::nullopt,
                                  fp::CreateItemOptions::mayAlreadyExist);
  // The match takes the item kind into account: a folder may be made beside a file called a.txt,
  // and the result must carry a new identifier.
  EXPECT_NE(made.itemIdentifier, id(file_));
  EXPECT_EQ(google_->count("createFolder"), 1);
  // An existing file is found even without contents.
  EXPECT_EQ(host_->create(fileTemplate(id(folder_), "a.txt"), std::nullopt, fp::CreateItemOptions::mayAlreadyExist)
                .itemIdentifier,
            id(file_));
  // The single post belongs to the folder that was really created. Finding the existing file adds
  // none.
  EXPECT_EQ(posts_, 1);
}

TEST_F(ItemChangesTest, CreatedItemsComeBackUnderTheirTemplatesParent) {
  const auto folder = host_->create(folderTemplate(id(d_), "Photos"), std::nullopt);
  EXPECT_EQ(folder.parentItemIdentifier, id(d_));
  // The returned identifier serves as the next parent without another walk, so a created item must
  // be usable at once.
  const auto file = host_->create(fileTemplate(folder.itemIdentifier, "p.jpg"), contents_);
  EXPECT_EQ(file.parentItemIdentifier, folder.itemIdentifier);
  EXPECT_EQ(file.documentSize, 9);
  EXPECT_EQ(posts_, 2);
  // The new Dropbox folder's path went into the index.
  EXPECT_TRUE(extension_->registry()->paths().lookup(d_.id, "/photos"));
}

TEST_F(ItemChangesTest, AMoveStaysWhenTheRenameAfterItFails) {
  const auto target = google_->addFolder("Target", google_->rootFolder());
  host_->walkTree();
  // Arms the fake so that the second half of the combined change fails. The conflict error must
  // surface as filenameCollision.
  google_->fail("rename", std::make_exception_ptr(CloudError::conflict("taken")));
  fp::Item changed = known(file_);
  changed.parentItemIdentifier = id(target);
  changed.filename = "b.txt";
  const auto error = errorOf([&] { host_->modify(changed, fp::ItemFields::parentItemIdentifier | fp::ItemFields::filename); });
  EXPECT_TRUE(error.isFileProvider(Code::filenameCollision));
  // The move is not rolled back: the file sits in Target under its old name. The failed change
  // posts nothing, even though the service state did change.
  EXPECT_EQ(google_->item(file_.remoteID).parentIDs, std::vector<std::string>{target.remoteID});
  EXPECT_EQ(google_->item(file_.remoteID).name, "a.txt");
  EXPECT_EQ(posts_, 0);
}

TEST_F(ItemChangesTest, ContentsAndDateOnlyChanges) {
  // This snapshot serves as the baseline for both edits, so the content version can be compared
  // before and after the upload.
  const auto before = known(file_);
  const auto dateOnly = host_->modify(before, fp::ItemFields::contentModificationDate);
  // A change of date alone is accepted and hands back the item unaltered, yet it posts once.
  EXPECT_EQ(dateOnly, before);
  EXPECT_EQ(posts_, 1);
  const auto rewritten = host_->modify(before, fp::ItemFields::contents, contents_);
  EXPECT_EQ(rewritten.documentSize, 9);
  EXPECT_NE(rewritten.itemVersion.contentVersion, before.itemVersion.contentVersion);
  EXPECT_EQ(host_->fetchContents(id(file_)), "new bytes");
  EXPECT_EQ(posts_, 2);
  // Contents flagged without a file are skipped silently.
  host_->modify(rewritten, fp::ItemFields::contents);
  // The count stays at 1 after the second contents edit, which shows that the call without a file
  // did not upload.
  EXPECT_EQ(google_->count("replaceContents"), 1);
}

TEST_F(ItemChangesTest, Deletions) {
  host_->remove(id(file_));
  EXPECT_EQ(posts_, 1);
  // Deleting an item the service does not have counts as success and posts, since the wanted end
  // state is already reached.
  host_->remove(ItemID::item(g_.id, "already-gone").identifier());
  EXPECT_EQ(posts_, 2);
  // An account folder is not deletable, and neither this refusal nor the offline failure below
  // raises posts_ above 2.
  EXPECT_TRUE(errorOf([&] { host_->remove(id(g_)); }).isFileProvider(Code::deletionRejected));
  google_->fail("delete", std::make_exception_ptr(CloudError::offline()));
  EXPECT_TRUE(errorOf([&] { host_->remove(id(doc_), fp::DeleteItemOptions::recursive); })
                  .isFileProvider(Code::serverUnreachable));
  EXPECT_EQ(posts_, 2);
}

TEST_F(ItemChangesTest, AFolderIsDeletedWithoutTheRecursiveOptionOnlyWhenEmpty) {
  // The system believes the folder empty; the service holds a child the system never saw.
  EXPECT_TRUE(errorOf([&] { host_->remove(id(folder_)); }).isFileProvider(Code::directoryNotEmpty));
  // The refusal comes from a check made before the delete request, so the children are still on
  // the service.
  EXPECT_EQ(google_->count("delete"), 0);
  EXPECT_TRUE(google_->state()->items.contains(doc_.remoteID));
  EXPECT_EQ(posts_, 0);

  const auto empty = google_->addFolder("Empty", google_->rootFolder());
  // This folder was added after the walk and is removed by identifier alone. Being empty it needs
  // no option, whereas folder_ still has children and needs recursive. Together they make two
  // delete calls.
  host_->remove(id(empty));
  host_->remove(id(folder_), fp::DeleteItemOptions::recursive);
  EXPECT_EQ(google_->count("delete"), 2);
  EXPECT_EQ(posts_, 2);
}

}  // namespace
}  // namespace qm
