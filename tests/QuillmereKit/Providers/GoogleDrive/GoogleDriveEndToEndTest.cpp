// The Google Drive provider end to end: real libcurl against the fake Drive service on 127.0.0.1, with
// a small token endpoint beside it for the refresh path.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Http/CurlTransport.h"
#include "Platform/TransportError.h"
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "QuillmereKit/Providers/GoogleDrive/GoogleDriveProvider.h"
#include "QuillmereKit/State/HiddenItems.h"
#include "tests/support/CloudErrorOf.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

namespace qm {
namespace {

using testing::patterned;
using testing::names;

using testing::FakeGoogleDrive;
using testing::FakeHttpServer;
using testing::ScopedEnvironment;
using testing::TempDir;
using Fault = FakeGoogleDrive::Fault;
using Route = FakeGoogleDrive::Route;

class GoogleDriveEndToEndTest : public ::testing::Test {
 protected:
  GoogleDriveEndToEndTest() {
    oauth.route("POST", "/token", [this](const httplib::Request&, httplib::Response& response) {
      ++refreshes;
      response.set_content(R"({"access_token":"fresh","expires_in":3600,"token_type":"Bearer"})",
                           "application/json");
    });
    oauth.start();
    drive.setAccessTokens({"good"});
    drive.start();
  }

  Json info() const {
    return Json{{"QMAppGroupID", "TEAM123456.org.quillmere.group"},
                {"QMGoogleClientID", "client-id"},
                {"QMServiceEndpoints", {{"googleAPI", drive.baseURL()}, {"googleOAuth", oauth.baseURL()}}}};
  }

  CloudItem fetch(const std::string& id) { return provider.fetchItem(id); }

  static CloudError errorOf(const std::function<void()>& call) {
    return testing::cloudErrorOf(call).value_or(CloudError::invalidResponse("nothing was thrown"));
  }


  FakeGoogleDrive drive;
  FakeHttpServer oauth;
  std::atomic<int> refreshes{0};
  ScopedEnvironment env{info()};
  std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  CloudAccount account{.id = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"),
                       .provider = ProviderKind::googleDrive,
                       .providerUserID = "u",
                       .email = "u@example.com",
                       .displayName = "U"};
  std::shared_ptr<TokenManager> tokens = std::make_shared<TokenManager>(
      account.id, ProviderKind::googleDrive, OAuthTokens{.accessToken = "good", .refreshToken = "refresh-1"}, false,
      TokenEndpoint(transport, Clock::system()));
  GoogleDriveProvider provider{account, tokens, {.transport = transport, .sleeper = sleeper}};
};

TEST_F(GoogleDriveEndToEndTest, ListsFoldersOverSeveralPagesAndRehomesAtTheRoot) {
  const std::string big = drive.addFolder("Big");
  for (int i = 0; i < 1001; ++i) drive.addFile("f" + std::to_string(i) + ".txt", big, "x");
  const std::string secret = drive.addFolder("Secret", "root", /*appVisible=*/false);
  drive.addFile("picked.txt", secret, "p");
  const std::string trashed = drive.addFile("trashed.txt", "root", "t");
  drive.modify(trashed, [](auto& f) { f.explicitlyTrashed = true; });
  drive.addFile("a.txt", "root", "a");

  const std::vector<CloudItem> root = provider.listAll(provider.rootFolder());
  EXPECT_EQ(names(root), (std::vector<std::string>{"Big", "a.txt", "picked.txt"}));
  EXPECT_EQ(root[2].parentIDs, std::vector<std::string>{"root"});
  EXPECT_EQ(root[1].parentIDs, std::vector<std::string>{FakeGoogleDrive::kRootID});
  EXPECT_EQ(provider.rootParentID(), FakeGoogleDrive::kRootID);

  const std::vector<CloudItem> inside = provider.listAll(root[0]);
  ASSERT_EQ(inside.size(), 1001u);
  EXPECT_EQ(inside[0].name, "f0.txt");
  EXPECT_EQ(inside[2].name, "f2.txt");  // natural order: f2 before f10
  EXPECT_EQ(inside[0].size, 1);
  EXPECT_EQ(inside[0].hashes.size(), 3u);
  EXPECT_EQ(inside[0].parentIDs, std::vector<std::string>{big});
}

TEST_F(GoogleDriveEndToEndTest, SearchesForTextWithQuotesAndBackslashes) {
  drive.addFile("it's here.txt", "root", "1");
  drive.addFile("back\\slash.txt", "root", "2");
  drive.addFile("O'Brien\\x notes", "root", "3");
  drive.addFile("other.txt", "root", "4");
  EXPECT_EQ(names(provider.search("it's")), std::vector<std::string>{"it's here.txt"});
  EXPECT_EQ(names(provider.search("back\\sl")), std::vector<std::string>{"back\\slash.txt"});
  EXPECT_EQ(names(provider.search("O'Brien\\x")), std::vector<std::string>{"O'Brien\\x notes"});
  EXPECT_TRUE(provider.search("nothing'\\").empty());
}

TEST_F(GoogleDriveEndToEndTest, ChangesItemsOnTheService) {
  const CloudItem docs = provider.createFolder("Docs", provider.rootFolder());
  EXPECT_TRUE(docs.isFolder);
  TempDir dir;
  writeFileAtomically(dir / "a.txt", "hello");
  const CloudItem file = provider.upload(dir / "a.txt", "a.txt", provider.rootFolder(), {});

  const CloudItem renamed = provider.rename(file, "b.txt");
  EXPECT_EQ(renamed.name, "b.txt");
  const CloudItem moved = provider.move(renamed, docs);
  EXPECT_EQ(moved.parentIDs, std::vector<std::string>{docs.remoteID});
  const std::optional<CloudItem> copied = provider.copy(moved, provider.rootFolder());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->name, "b.txt");
  EXPECT_EQ(drive.file(copied->remoteID)->content, "hello");
  EXPECT_EQ(errorOf([&] { provider.copy(docs, provider.rootFolder()); }).message(),
            "Google Drive can't copy folders.");

  provider.setStarred(moved, true);
  EXPECT_TRUE(drive.file(moved.remoteID)->starred);
  EXPECT_EQ(names(provider.remotelyStarredItems()), std::vector<std::string>{"b.txt"});
  provider.deleteItem(moved);
  EXPECT_TRUE(drive.file(moved.remoteID)->explicitlyTrashed);
  EXPECT_TRUE(provider.listAll(docs).empty());
}

// An item shown at the root because its folder is invisible can still be moved: the service's real
// parent is removed, not the "root" it is shown under.
TEST_F(GoogleDriveEndToEndTest, MovesAnItemShownAtTheRoot) {
  const std::string secret = drive.addFolder("Secret", "root", /*appVisible=*/false);
  const std::string picked = drive.addFile("picked.txt", secret, "p");
  const CloudItem target = provider.createFolder("Target", provider.rootFolder());
  const CloudItem shown = fetch(picked);
  EXPECT_EQ(shown.parentIDs, std::vector<std::string>{"root"});
  const CloudItem moved = provider.move(shown, target);
  EXPECT_EQ(drive.file(picked)->parents, std::vector<std::string>{target.remoteID});
  EXPECT_EQ(moved.parentIDs, std::vector<std::string>{target.remoteID});
}

TEST_F(GoogleDriveEndToEndTest, DownloadsFilesAndExportsDocuments) {
  const std::string blob = drive.addFile("photo.jpg", "root", patterned(100000, 1), "image/jpeg");
  FakeGoogleDrive::File sheet;
  sheet.name = "Budget";
  sheet.mimeType = "application/vnd.google-apps.spreadsheet";
  sheet.parents = {"root"};
  sheet.exportContent = "sheet bytes";
  const std::string sheetID = drive.addFile(sheet);

  TempDir dir;
  std::vector<double> progress;
  const CloudItem photoItem = fetch(blob);
  const auto photo = provider.download(photoItem, dir.path(), false, [&](double f) { progress.push_back(f); });
  EXPECT_EQ(readFileIfExists(photo), patterned(100000, 1));
  EXPECT_EQ(progress.back(), 1.0);
  const auto exported = provider.download(fetch(sheetID), dir.path(), false, {});
  EXPECT_EQ(exported, dir / "Budget.xlsx");
  EXPECT_EQ(readFileIfExists(exported), "sheet bytes");
  EXPECT_EQ(provider.download(fetch(sheetID), dir.path(), true, {}), dir / "Budget.pdf");

  drive.remove(blob);
  EXPECT_EQ(errorOf([&] { provider.download(photoItem, dir.path(), false, {}); }), CloudError::notFound());
}

TEST_F(GoogleDriveEndToEndTest, UploadsAndReplacesFilesLargerThanEightMiB) {
  TempDir dir;
  const std::string first = patterned(9 * 1024 * 1024 + 123, 1);
  const std::string second = patterned(9 * 1024 * 1024 + 7, 2);
  writeFileAtomically(dir / "big.bin", first);
  const CloudItem folder = provider.createFolder("Uploads", provider.rootFolder());
  std::vector<double> progress;
  const CloudItem uploaded =
      provider.upload(dir / "big.bin", "big.bin", folder, [&](double f) { progress.push_back(f); });
  EXPECT_EQ(uploaded.size, static_cast<std::int64_t>(first.size()));
  EXPECT_EQ(uploaded.parentIDs, std::vector<std::string>{folder.remoteID});
  EXPECT_EQ(drive.file(uploaded.remoteID)->content, first);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);

  writeFileAtomically(dir / "big.bin", second);
  const CloudItem replaced = provider.replaceContents(uploaded, dir / "big.bin", {});
  EXPECT_EQ(replaced.remoteID, uploaded.remoteID);
  EXPECT_EQ(drive.file(uploaded.remoteID)->content, second);
  EXPECT_NE(replaced.hashes, uploaded.hashes);
  EXPECT_EQ(drive.uploadSessionsOpened(), 2);
}

// A new file's attempts share one id. A repeat finds the file an earlier one made and sends its bytes
// again only when they differ from the file's, which the MD5 tells for bytes of the same size.
TEST_F(GoogleDriveEndToEndTest, ANewFileRepeatedUnderItsIdIsReplacedOnlyWhenItsBytesDiffer) {
  TempDir dir;
  const auto file = dir / "staged";
  const std::string first = patterned(200'000, 1);
  const std::string edited = patterned(200'000, 2);
  const auto id = provider.newFileID();
  writeFileAtomically(file, first);
  const CloudItem made = provider.uploadNewFile(file, "new.bin", provider.rootFolder(), id, {}, {}, {});
  EXPECT_EQ(provider.uploadNewFile(file, "new.bin", provider.rootFolder(), id, {}, {}, {}).remoteID, made.remoteID);
  EXPECT_EQ(drive.uploadSessionsOpened(), 1) << "the bytes the file holds were sent again";

  writeFileAtomically(file, edited);
  const CloudItem replaced = provider.uploadNewFile(file, "new.bin", provider.rootFolder(), id, {}, {}, {});
  EXPECT_EQ(replaced.remoteID, made.remoteID);
  EXPECT_EQ(drive.file(made.remoteID)->content, edited);
  EXPECT_EQ(drive.uploadSessionsOpened(), 2);
}

TEST_F(GoogleDriveEndToEndTest, RefusesAnUploadSessionElsewhereWithoutSendingTheToken) {
  TempDir dir;
  writeFileAtomically(dir / "a.txt", "secret bytes");
  drive.setUploadLocation(FakeGoogleDrive::UploadLocation::decoy);
  EXPECT_EQ(errorOf([&] { provider.upload(dir / "a.txt", "a.txt", provider.rootFolder(), {}); }),
            CloudError::invalidResponse("Google Drive didn't return an upload session."));
  EXPECT_TRUE(drive.decoy().requests().empty());
  EXPECT_TRUE(drive.children("root").empty());
}

TEST_F(GoogleDriveEndToEndTest, FollowsChangesOverPagesAndRestartsAfterExpiry) {
  const std::string token = provider.latestChangeToken();
  const std::string folder = drive.addFolder("New");
  for (int i = 0; i < 1000; ++i) drive.addFile("c" + std::to_string(i), folder, "x");
  const std::string gone = drive.addFile("gone", "root", "x");
  drive.remove(gone);

  ChangeBatch first = provider.changes(token);
  EXPECT_TRUE(first.hasMore);
  ASSERT_EQ(first.updated.size(), 1000u);
  EXPECT_EQ(first.updated[0].name, "New");
  EXPECT_EQ(first.updated[1].parentIDs, std::vector<std::string>{folder});
  ChangeBatch second = provider.changes(first.nextToken);
  EXPECT_FALSE(second.hasMore);
  EXPECT_EQ(second.updated.size(), 1u);
  EXPECT_EQ(second.deletedIDs, std::vector<std::string>{gone});
  EXPECT_TRUE(provider.changes(second.nextToken).updated.empty());

  drive.expireChangeTokens();
  EXPECT_EQ(errorOf([&] { provider.changes(second.nextToken); }), CloudError::changeTokenExpired());
  const std::string fresh = provider.latestChangeToken();
  drive.addFile("after", "root", "x");
  EXPECT_EQ(names(provider.changes(fresh).updated), std::vector<std::string>{"after"});
}

TEST_F(GoogleDriveEndToEndTest, LeavesOutHiddenItems) {
  const std::string docs = drive.addFolder("Docs");
  const std::string inside = drive.addFile("inside.txt", docs, "x");
  drive.addFile("visible.txt", "root", "x");
  const std::string token = provider.latestChangeToken();
  HiddenItems::hide({docs}, account.id);
  EXPECT_EQ(names(provider.listAll(provider.rootFolder())), std::vector<std::string>{"visible.txt"});
  EXPECT_TRUE(provider.search("inside").empty());
  drive.modify(inside, [](auto& f) { f.name = "renamed.txt"; });
  const ChangeBatch batch = provider.changes(token);
  EXPECT_TRUE(batch.updated.empty());
  EXPECT_EQ(batch.deletedIDs, std::vector<std::string>{inside});
}

// Ranged reads, token refresh, rate limits in general and cut bodies are stated for every provider in
// tests/QuillmereKit/Library/ProviderContractTest.cpp; what stays here is Drive's own.

TEST_F(GoogleDriveEndToEndTest, WaitsOutPerUserLimitsAnsweredWithForbidden) {
  drive.addFile("a.txt", "root", "x");
  drive.addFault(Route::filesList, Fault::withStatus(403, {}, FakeGoogleDrive::errorBody(403, "userRateLimitExceeded",
                                                                                         "User Rate Limit Exceeded")));
  EXPECT_EQ(provider.search("a").size(), 1u);
  EXPECT_EQ(sleeper->recorded(), (std::vector<double>{2.0}));  // no Retry-After: the client's own back-off
}

TEST_F(GoogleDriveEndToEndTest, AReadOfARemovedFileIsNotFound) {
  const CloudItem file = fetch(drive.addFile("f.bin", "root", "0123456789"));
  drive.remove(file.remoteID);
  EXPECT_EQ(errorOf([&] { readRange(provider, file, 0, 10); }), CloudError::notFound());
}

}  // namespace
}  // namespace qm
