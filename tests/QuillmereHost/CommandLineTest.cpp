#include "QuillmereHost/CommandLine.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

const nlohmann::json kConfigured = {
    {"QMGoogleClientID", "google-id"}, {"QMDropboxAppKey", "dropbox-key"}, {"QMMicrosoftClientID", "ms-id"}};

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalStore::resetForTesting(); }
  void TearDown() override { LocalStore::resetForTesting(); }

  int run(std::vector<std::string> arguments) {
    out.str("");
    err.str("");
    const CommandLine::Context context{.out = out,
                                       .err = err,
                                       .infoFileName = "/opt/q/quillmere.info.json",
                                       .signIn = [this](ProviderKind provider, const OAuthFlow::OpenURL& openURL) {
                                         signedInTo.push_back(provider);
                                         openURL("http://127.0.0.1/authorize");
                                         return signIn(provider);
                                       },
                                       .openURL = [this](const std::string& url) { opened.push_back(url); }};
    return CommandLine::run(arguments, context);
  }

  std::unique_ptr<testing::ScopedEnvironment> env = std::make_unique<testing::ScopedEnvironment>(kConfigured);
  std::ostringstream out;
  std::ostringstream err;
  std::vector<ProviderKind> signedInTo;
  std::vector<std::string> opened;
  std::function<AccountConnector::Result(ProviderKind)> signIn = [](ProviderKind) {
    return AccountConnector::Result{.profile = AccountProfile{"user-1", "ada@example.com", "Ada"},
                                    .tokens = OAuthTokens{.accessToken = "access-1"}};
  };
};

TEST_F(CommandLineTest, AddingAnAccountSignsInThroughTheBrowserAndStoresIt) {
  EXPECT_EQ(run({"account", "add", "Dropbox"}), CommandLine::kSuccess) << err.str();
  EXPECT_EQ(signedInTo, std::vector<ProviderKind>{ProviderKind::dropbox});
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1/authorize"});
  const auto accounts = AccountStore::load();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(out.str(), "Connected Dropbox account ada@example.com (" + accounts[0].id.uuidString() + ").\n");
  EXPECT_EQ(TokenManager::loadTokens(accounts[0].id)->accessToken, "access-1");

  EXPECT_EQ(run({"account", "list"}), CommandLine::kSuccess);
  EXPECT_EQ(out.str(), accounts[0].id.uuidString() + "  Dropbox  ada@example.com\n");
  EXPECT_EQ(run({"account", "remove", "Ada"}), CommandLine::kSuccess) << err.str();
  EXPECT_TRUE(AccountStore::load().empty());
  EXPECT_EQ(run({"account", "list"}), CommandLine::kSuccess);
  EXPECT_NE(out.str().find("No accounts are connected"), std::string::npos);
}

TEST_F(CommandLineTest, AServiceWithoutClientIdNamesTheKeyAndTheFile) {
  env.reset();
  env = std::make_unique<testing::ScopedEnvironment>(nlohmann::json{{"QMDropboxAppKey", "  "}});
  const struct {
    const char* service;
    const char* message;
  } cases[] = {
      {"google", "quillmere: Google Drive is not set up: set QMGoogleClientID in /opt/q/quillmere.info.json\n"},
      {"dropbox", "quillmere: Dropbox is not set up: set QMDropboxAppKey in /opt/q/quillmere.info.json\n"},
      {"onedrive", "quillmere: OneDrive is not set up: set QMMicrosoftClientID in /opt/q/quillmere.info.json\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({"account", "add", c.service}), CommandLine::kFailure);
    EXPECT_EQ(err.str(), c.message);
  }
  EXPECT_TRUE(signedInTo.empty());
}

TEST_F(CommandLineTest, AFailedOrCancelledSignInAddsNothing) {
  const struct {
    CloudError error;
    const char* message;
  } cases[] = {
      {CloudError::authorizationCancelled(), "quillmere: the sign-in was cancelled; no account was added\n"},
      {CloudError::authorizationFailed("Timed out waiting for sign-in."),
       "quillmere: could not connect the OneDrive account: Sign-in failed: Timed out waiting for sign-in. No "
       "account was added.\n"},
  };
  for (const auto& c : cases) {
    signIn = [&](ProviderKind) -> AccountConnector::Result { throw c.error; };
    EXPECT_EQ(run({"account", "add", "onedrive"}), CommandLine::kFailure);
    EXPECT_EQ(err.str(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(LocalStore::url("accounts.json")));
}

TEST_F(CommandLineTest, UnknownAccountsAndMisuseAreReportedClearly) {
  EXPECT_EQ(run({"account", "remove", "nobody"}), CommandLine::kFailure);
  EXPECT_EQ(err.str(), "quillmere: no connected account is called \"nobody\" (see: quillmere account list)\n");

  const std::vector<std::vector<std::string>> misuse = {
      {}, {"account"}, {"account", "add"}, {"account", "add", "icloud"}, {"account", "list", "x"},
      {"uploads", "cancel"}, {"uploads", "now"}, {"mount"}};
  for (const auto& arguments : misuse) {
    EXPECT_EQ(run(arguments), CommandLine::kUsage) << ::testing::PrintToString(arguments);
    EXPECT_NE(err.str().find("usage:"), std::string::npos);
  }
  EXPECT_EQ(run({"--help"}), CommandLine::kSuccess);
  EXPECT_NE(out.str().find("quillmere account add google|dropbox|onedrive"), std::string::npos);
}

TEST_F(CommandLineTest, UploadsAreListedCancelledAndRetried) {
  EXPECT_EQ(run({"uploads"}), CommandLine::kSuccess);
  EXPECT_EQ(out.str(), "No uploads are waiting.\n");
  const PendingUpload record{.id = Uuid::random(),
                             .accountID = Uuid::random(),
                             .name = "notes.txt",
                             .state = PendingUpload::State::failed("The service refused the file."),
                             .updatedAt = Date::fromUnixSeconds(1714566600)};
  ASSERT_TRUE(UploadQueue::save(record));
  EXPECT_EQ(run({"uploads"}), CommandLine::kSuccess);
  EXPECT_NE(out.str().find(record.id.uuidString() + "  failed: The service refused the file."), std::string::npos);
  EXPECT_EQ(run({"uploads", "retry"}), CommandLine::kSuccess);
  EXPECT_EQ(run({"uploads", "cancel", record.id.uuidString()}), CommandLine::kSuccess) << err.str();
  EXPECT_TRUE(UploadQueue::all().empty());
  EXPECT_EQ(run({"uploads", "cancel", record.id.uuidString()}), CommandLine::kFailure);
  EXPECT_NE(err.str().find("there is no upload"), std::string::npos);
}

TEST_F(CommandLineTest, UnreadableRecordsAreListedWhetherSetAsideOrNot) {
  const Uuid left = Uuid::random();
  createDirectories(UploadQueue::directory());
  writeFileAtomically(UploadQueue::recordURL(left), "{\"size\":\"ten\"}");
  writeFileAtomically(UploadQueue::dataURL(left), "only copy");
  const Uuid setAside = Uuid::random();
  writeFileAtomically(UploadQueue::recordURL(setAside), "{\"id\":");
  UploadQueue::setAside(setAside);
  EXPECT_EQ(run({"uploads"}), CommandLine::kSuccess);
  EXPECT_NE(out.str().find(left.uuidString() + "  unreadable: its record can't be read\n    record " +
                           UploadQueue::recordURL(left).string() + "\n    data " + UploadQueue::dataURL(left).string()),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find(setAside.uuidString() + "  unreadable: its record can't be read\n    record " +
                           (UploadQueue::unreadableDirectory() / (setAside.uuidString() + ".json")).string() + "\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("No uploads"), std::string::npos);

  for (const Uuid& id : {left, setAside}) {
    EXPECT_EQ(run({"uploads", "cancel", id.uuidString()}), CommandLine::kSuccess) << err.str();
  }
  EXPECT_EQ(run({"uploads"}), CommandLine::kSuccess);
  EXPECT_EQ(out.str(), "No uploads are waiting.\n");
}

}  // namespace
}  // namespace qm
