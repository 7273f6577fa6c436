// `quillmere account add` through the real browser sign-in against the local demo cloud, on the fixed
// redirect port: ctest runs these one at a time with the other sign-in tests.

#include <sstream>

#include <gtest/gtest.h>

#include "QuillmereDemoCloud/Fakes/DemoServices.h"
#include "QuillmereDemoCloud/Fakes/StandInBrowser.h"
#include "QuillmereHost/CommandLine.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

class AccountAddTest : public ::testing::Test {
 protected:
  AccountAddTest() {
    LocalStore::resetForTesting();
    services_.start();
    environment_.emplace(services_.bundleInfo());
  }
  ~AccountAddTest() override { LocalStore::resetForTesting(); }

  int run(std::vector<std::string> arguments) {
    out.str("");
    err.str("");
    testing::StandInBrowser browser;
    const CommandLine::Context context{
        .out = out, .err = err, .infoFileName = "quillmere.info.json", .openURL = [&](const std::string& url) {
          browser.open(url);
        }};
    const int status = CommandLine::run(arguments, context);
    browser.finish();
    return status;
  }

  testing::DemoServices services_{testing::DemoServices::Options{.largeFileSize = 0}};
  std::optional<testing::ScopedEnvironment> environment_;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(AccountAddTest, EachServiceIsConnectedThroughTheSignInWithTokensTheServiceAccepts) {
  const struct {
    const char* service;
    ProviderKind provider;
    const char* email;
  } cases[] = {
      {"google", ProviderKind::googleDrive, "test.user@example.com"},
      {"dropbox", ProviderKind::dropbox, "ada@example.com"},
      {"onedrive", ProviderKind::oneDrive, "avery@example.com"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run({"account", "add", c.service}), CommandLine::kSuccess) << c.service << ": " << err.str();
    const auto accounts = AccountStore::load();
    ASSERT_FALSE(accounts.empty());
    const CloudAccount& added = accounts.back();
    EXPECT_EQ(added.provider, c.provider);
    EXPECT_EQ(added.email, c.email);
    EXPECT_NE(out.str().find("Connected "), std::string::npos) << out.str();
    const auto tokens = TokenManager::loadTokens(added.id);
    ASSERT_TRUE(tokens) << c.service;
    EXPECT_TRUE(services_.oauth().isValidAccessToken(tokens->accessToken));
    EXPECT_TRUE(tokens->refreshToken && services_.oauth().isValidRefreshToken(*tokens->refreshToken));
  }
  EXPECT_EQ(AccountStore::load().size(), 3u);
}

TEST_F(AccountAddTest, ADeclinedSignInAddsNoAccount) {
  services_.authorizePage().setRefusal("access_denied");
  EXPECT_EQ(run({"account", "add", "dropbox"}), CommandLine::kFailure);
  EXPECT_EQ(err.str(), "quillmere: the sign-in was cancelled; no account was added\n");
  EXPECT_TRUE(AccountStore::load().empty());
}

}  // namespace
}  // namespace qm
