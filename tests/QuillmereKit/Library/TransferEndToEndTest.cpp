// A folder copied from one service to another through the real providers, real libcurl and the fake
// Google Drive and Dropbox services on 127.0.0.1.

#include <gtest/gtest.h>

#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "QuillmereKit/Library/TransferOperations.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

// Follows one folder tree through fetchItem on the Drive side and copy to the Dropbox root, then
// reads the result straight from the Dropbox fake.
TEST(TransferEndToEndTest, GoogleDriveFolderCopiedToDropbox) {
  testing::FakeGoogleDrive drive;
  testing::FakeDropbox dropbox;
  drive.start();
  dropbox.start();
  // Both fakes must already be started, because their base URLs are read here, and the providers
  // are made only after these overrides are in place.
  testing::ScopedEnvironment env(nlohmann::json{
      {"QMServiceEndpoints",
       {{"googleAPI", drive.baseURL()}, {"dropboxAPI", dropbox.apiBaseURL()}, {"dropboxContent", dropbox.contentBaseURL()}}}});

  const std::string trip = drive.addFolder("Trip");
  drive.addFile({.name = "notes.txt", .parents = {trip}, .content = "day one"});
  const std::string season = drive.addFolder("2024/25", trip);
  // Sits two levels down, under a folder whose name contains a slash, so the copy has to recurse
  // as well as clean names. Only the size of this larger file is compared later.
  drive.addFile({.name = "photo.jpg", .parents = {season}, .content = std::string(300000, 'p')});

  const CloudAccount google{.id = Uuid::random(), .provider = ProviderKind::googleDrive};
  const CloudAccount box{.id = Uuid::random(), .provider = ProviderKind::dropbox};
  auto from = ProviderFactory::make(
      google, std::make_shared<TokenManager>(google.id, google.provider, OAuthTokens{.accessToken = "g"}, false));
  auto to = ProviderFactory::make(
      box, std::make_shared<TokenManager>(box.id, box.provider, OAuthTokens{.accessToken = dropbox.accessToken()}, false));

  const CloudItem tripItem = from->fetchItem(trip);
  std::vector<double> progress;
  TransferOperations::copy(tripItem, *from, *to, to->rootFolder(), [&](double f) { progress.push_back(f); });

  // Stops the test if the entry is absent, since the next line dereferences it.
  ASSERT_TRUE(dropbox.entry("/Trip/notes.txt"));
  EXPECT_EQ(dropbox.entry("/Trip/notes.txt")->content, "day one");
  // A remote name with "/" becomes one cleaned folder, never a nested path.
  ASSERT_TRUE(dropbox.entry("/Trip/2024-25/photo.jpg"));
  EXPECT_EQ(dropbox.entry("/Trip/2024-25/photo.jpg")->content.size(), 300000u);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  // Cross-account copies are staged under this folder. It may be missing or empty afterwards, but
  // must hold no leftover file.
  const auto transfers = LocalStore::cacheDirectory() / "Transfers";
  EXPECT_TRUE(!std::filesystem::exists(transfers) || std::filesystem::is_empty(transfers));
}

}  // namespace
}  // namespace qm
