/*
 * Runs downloads, uploads and copies against in-memory providers and checks the resulting trees,
 * the calls made and the exact progress reports. The capabilities given to a provider and the
 * accounts at each end decide the route of a copy: whole folder on the service, file by file on
 * the service, or staged through the local disk. The in-memory provider reports 0.5 once during a
 * file transfer, and the expected fractions follow from that. ElementsAre compares doubles
 * exactly, which works here because the fractions are sums of powers of two.
 */
#include "QuillmereKit/Library/TransferOperations.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Task.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/support/InMemoryProvider.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

CloudAccount makeAccount(ProviderKind kind) {
  return CloudAccount{.id = Uuid::random(), .provider = kind, .displayName = "Me"};
}

// Lacks copyFolders, which kDropbox has, so a folder copy within one account has to recreate
// folders and copy the files one by one.
const ProviderCapabilities kGoogle{ProviderCapabilities::copyFiles | ProviderCapabilities::nativeStar |
                                   ProviderCapabilities::recentFiles | ProviderCapabilities::contentHashes};
const ProviderCapabilities kDropbox{ProviderCapabilities::copyFiles | ProviderCapabilities::copyFolders |
                                    ProviderCapabilities::contentHashes};

// A file that can't be opened gives an empty string, the same as an empty file, so compare only
// with text that isn't empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the reports in order, repeats included. The callback holds a pointer to this object, so
// the Recorder must outlive the transfer and stay where it is.
struct Recorder {
  std::vector<double> values;
  FractionProgress callback() {
    return [this](double f) { values.push_back(f); };
  }
};

// GoogleTest builds a new fixture for each test, so both members are made anew every time.
class TransferOperationsTest : public ::testing::Test {
 protected:
  testing::ScopedEnvironment env;
  testing::TempDir local;
};

TEST_F(TransferOperationsTest, DownloadFolderMirrorsTreeWithCleanNamesAndNumberedTarget) {
  testing::InMemoryProvider provider(makeAccount(ProviderKind::dropbox), kDropbox);
  const auto root = provider.rootFolder();
  const auto photos = provider.addFolder("Photos", root);
  provider.addFile("a.jpg", photos, "AAAA");
  const auto sub = provider.addFolder("a:b", photos);
  provider.addFile("b.jpg", sub, "BB");
  provider.addFolder("..", photos);
  // Takes the name "Photos" in advance, which forces the download to use "Photos 2" instead of
  // merging into an existing folder.
  fs::create_directory(local / "Photos");

  Recorder progress;
  const fs::path target = TransferOperations::downloadFolder(photos, provider, local.path(), progress.callback());
  EXPECT_EQ(target, local / "Photos 2");
  EXPECT_EQ(readFile(target / "a.jpg"), "AAAA");
  EXPECT_EQ(readFile(target / "a-b" / "b.jpg"), "BB");
  EXPECT_TRUE(fs::is_directory(target / "Untitled"));  // ".." cannot climb out of the target
  // Two files share the range: the first reports 0.5 / 2 = 0.25 midway and 1 / 2 = 0.5 when done,
  // the second 1.5 / 2 = 0.75 and then 1.0. Folders add no reports.
  EXPECT_THAT(progress.values, ElementsAre(0.25, 0.5, 0.75, 1.0));

  const auto empty = provider.addFolder("Empty", root);
  Recorder none;
  // An empty folder is still created locally, but with no files there is nothing to report, not
  // even a final 1.0.
  EXPECT_TRUE(fs::is_empty(TransferOperations::downloadFolder(empty, provider, local.path(), none.callback())));
  EXPECT_TRUE(none.values.empty());
}

TEST_F(TransferOperationsTest, DownloadStopsWhenCancelledBetweenFiles) {
  testing::InMemoryProvider provider(makeAccount(ProviderKind::dropbox), kDropbox);
  const auto folder = provider.addFolder("F", provider.rootFolder());
  provider.addFile("1", folder, "x");
  provider.addFile("2", folder, "y");
  std::stop_source source;
  // downloadFolder takes no stop token; it finds the request through this scope, which must stay
  // alive around the call.
  TaskScope scope(source.get_token());
  int reports = 0;
  EXPECT_THROW(TransferOperations::downloadFolder(folder, provider, local.path(),
                                                  [&](double) {
                                                    // With two files the reports run 0.25, 0.5 and so
                                                    // on, so the second one comes when the first file is
                                                    // complete and the next has not begun.
                                                    if (++reports == 2) source.request_stop();
                                                  }),
               CancellationError);
  // Cancelling leaves finished files in place; the partial folder is not removed.
  EXPECT_TRUE(fs::exists(local / "F" / "1"));
  EXPECT_FALSE(fs::exists(local / "F" / "2"));
}

TEST_F(TransferOperationsTest, FolderUploadSkipsHiddenEntriesAndSymlinks) {
  fs::create_directories(local / "Up" / "empty");
  fs::create_directories(local / "Up" / "sub");
  fs::create_directories(local / "Up" / ".git");
  std::ofstream(local / "Up" / "a.txt") << "a";
  std::ofstream(local / "Up" / "sub" / "b.txt") << "b";
  std::ofstream(local / "Up" / ".hidden") << "h";
  std::ofstream(local / "Up" / ".git" / "config") << "c";
  fs::create_directories(local / "secret");
  std::ofstream(local / "secret" / "id_rsa") << "key";
  // Both links lead outside the uploaded folder. Following them would send files that the user
  // never placed in it.
  fs::create_symlink(local / "secret", local / "Up" / "linked-folder");
  fs::create_symlink(local / "secret" / "id_rsa", local / "Up" / "linked-file");

  testing::InMemoryProvider provider(makeAccount(ProviderKind::dropbox), kDropbox);
  Recorder progress;
  const CloudItem top = TransferOperations::upload(local / "Up", provider, provider.rootFolder(), progress.callback());
  EXPECT_EQ(top.name, "Up");
  std::vector<std::string> uploads;
  for (const auto& call : provider.calls()) {
    if (call.starts_with("upload")) uploads.push_back(call);
  }
  // Neither the hidden file nor the file inside the hidden folder is sent, so skipping a folder
  // skips everything below it.
  EXPECT_THAT(uploads, ::testing::UnorderedElementsAre("upload a.txt", "upload b.txt"));
  std::vector<std::string> names;
  for (const auto& child : provider.children(top)) names.push_back(child.name);
  // The empty folder is recreated although no file needs it.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a.txt", "sub", "empty"));
  // Skipped entries must stay out of the total. With .hidden and config counted there would be
  // four files, and the first report would be 0.5 / 4 = 0.125.
  EXPECT_THAT(progress.values, ElementsAre(0.25, 0.5, 0.75, 1.0));
}

TEST_F(TransferOperationsTest, FolderUploadFromAPathEndingInASlashKeepsTheFoldersName) {
  fs::create_directories(local / "Photos");
  std::ofstream(local / "Photos" / "a.jpg") << "a";
  testing::InMemoryProvider provider(makeAccount(ProviderKind::dropbox), kDropbox);
  // A std::filesystem path that ends in a slash has an empty filename(), so the folder's name
  // can't be taken from it directly.
  for (const std::string suffix : {"/", "//"}) {
    const CloudItem top =
        TransferOperations::upload((local / "Photos").string() + suffix, provider, provider.rootFolder(), {});
    // Checks only the start of the name, because both rounds upload to the same root and the
    // second may need a different name.
    EXPECT_EQ(top.name.rfind("Photos", 0), 0u) << top.name;
  }
}

TEST_F(TransferOperationsTest, FileUploadPassesProgressThrough) {
  std::ofstream(local / "one.txt") << "1";
  testing::InMemoryProvider provider(makeAccount(ProviderKind::oneDrive), kDropbox);
  Recorder progress;
  const auto item = TransferOperations::upload(local / "one.txt", provider, provider.rootFolder(), progress.callback());
  EXPECT_EQ(provider.contents(item), "1");
  // A single file is not rescaled, and no closing 1.0 is added.
  EXPECT_THAT(progress.values, ElementsAre(0.5));
}

TEST_F(TransferOperationsTest, CopyWithinOneAccount) {
  // Dropbox copies folders itself: one call, one report.
  testing::InMemoryProvider dropbox(makeAccount(ProviderKind::dropbox), kDropbox);
  const auto folder = dropbox.addFolder("a:b", dropbox.rootFolder());
  dropbox.addFile("x", folder, "x");
  const auto dest = dropbox.addFolder("Dest", dropbox.rootFolder());
  Recorder one;
  TransferOperations::copy(folder, dropbox, dropbox, dest, one.callback());
  EXPECT_THAT(one.values, ElementsAre(1.0));
  // The last recorded call is for the file inside the folder, while the caller still sees one
  // report.
  EXPECT_EQ(dropbox.calls().back(), "copy x");

  // Google Drive copies files only: folders are recreated, files copied on the service.
  testing::InMemoryProvider google(makeAccount(ProviderKind::googleDrive), kGoogle);
  const auto top = google.addFolder("a:b", google.rootFolder());
  google.addFile("1", top, "1");
  const auto inner = google.addFolder("c:d", top);
  google.addFile("2", inner, "2");
  const auto target = google.addFolder("Target", google.rootFolder());
  Recorder progress;
  TransferOperations::copy(top, google, google, target, progress.callback());
  // Each file copied on the service counts once it is done, giving 1 / 2 and 2 / 2, and the folder
  // copy then ends with its own 1.0. That is why 1.0 appears twice.
  EXPECT_THAT(progress.values, ElementsAre(0.5, 1.0, 1.0));
  const auto copies = google.children(target);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].name, "a:b");  // the top folder keeps its name
  std::vector<std::string> names;
  for (const auto& c : google.children(copies[0])) names.push_back(c.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("1", "c-d"));
}

TEST_F(TransferOperationsTest, CrossAccountCopyStagesAndCleansUp) {
  testing::InMemoryProvider google(makeAccount(ProviderKind::googleDrive), kGoogle);
  testing::InMemoryProvider dropbox(makeAccount(ProviderKind::dropbox), kDropbox);
  const auto file = google.addFile("report.pdf", google.rootFolder(), "PDF");
  Recorder progress;
  TransferOperations::copy(file, google, dropbox, dropbox.rootFolder(), progress.callback());
  const auto copies = dropbox.children(dropbox.rootFolder());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(dropbox.contents(copies[0]), "PDF");
  // The download fills the first half and the upload the second: 0.5 / 2 = 0.25, then 0.5 + 0.5 /
  // 2 = 0.75.
  EXPECT_THAT(progress.values, ElementsAre(0.25, 0.75));
  const fs::path transfers = LocalStore::cacheDirectory() / "Transfers";
  EXPECT_TRUE(!fs::exists(transfers) || fs::is_empty(transfers));

  // Makes the upload fail after the download, when a staged file exists, so the check below covers
  // cleanup on the error path. The empty callback shows that progress is optional.
  dropbox.failFrom("upload", 1);
  EXPECT_THROW(TransferOperations::copy(file, google, dropbox, dropbox.rootFolder(), {}), CloudError);
  EXPECT_TRUE(!fs::exists(transfers) || fs::is_empty(transfers));
}

// Both ends are Google Drive but belong to different accounts, so the service can't copy between
// them and the files are staged.
TEST_F(TransferOperationsTest, CrossAccountFolderCopyReportsStagedFractions) {
  testing::InMemoryProvider from(makeAccount(ProviderKind::googleDrive), kGoogle);
  testing::InMemoryProvider to(makeAccount(ProviderKind::googleDrive), kGoogle);
  const auto folder = from.addFolder("F", from.rootFolder());
  from.addFile("1", folder, "1");
  from.addFile("2", folder, "2");
  from.addFolder("empty", folder);
  Recorder progress;
  TransferOperations::copy(folder, from, to, to.rootFolder(), progress.callback());
  // Each of the two files has a download half and an upload half. The first gives 0.25 / 2 = 0.125
  // and 0.75 / 2 = 0.375, the second 1.25 / 2 = 0.625 and 1.75 / 2 = 0.875. The folder copy adds
  // the closing 1.0.
  EXPECT_THAT(progress.values, ElementsAreArray({0.125, 0.375, 0.625, 0.875, 1.0}));
  const auto top = to.children(to.rootFolder());
  ASSERT_EQ(top.size(), 1u);
  // Two files and the empty folder.
  EXPECT_EQ(to.children(top[0]).size(), 3u);
}

}  // namespace
}  // namespace qm
