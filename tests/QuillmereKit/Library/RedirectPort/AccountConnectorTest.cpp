// Connecting an account signs in through the fake authorization server on the fixed redirect port,
// so ctest runs these tests one at a time with the other sign-in tests.

#include "QuillmereKit/Library/AccountConnector.h"

#include <gtest/gtest.h>

#include "QuillmereDemoCloud/Fakes/FakeAuthorizeEndpoint.h"
#include "QuillmereDemoCloud/Fakes/FakeOAuthServer.h"
#include "QuillmereDemoCloud/Fakes/StandInBrowser.h"
#include "tests/support/StubProvider.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

constexpr const char* kDropboxKey = "dropbox-app-key";

// Answers the profile request after refreshing its tokens, or fails it.
class ProfileProvider : public testing::StubProvider {
 public:
  ProfileProvider(const CloudAccount& account, std::shared_ptr<TokenManager> tokens, bool fail)
      : StubProvider(account), tokens_(std::move(tokens)), fail_(fail) {}

  AccountProfile fetchProfile() override {
    // Read before the replacement below, so this is the token that signing in produced.
    seenAccessToken = tokens_->tokens().accessToken;
    // Changes the manager's token before either outcome. A result read back from the manager after
    // the profile request would carry this token and no longer match seenAccessToken.
    tokens_->replace(OAuthTokens{.accessToken = "refreshed-by-profile"});
    if (fail_) throw CloudError::http(500, "profile unavailable");
    return AccountProfile{"user-1", "me@example.com", "Me"};
  }

  // Static because the provider is made inside signIn and the tests never hold the instance. The
  // value outlives a test, so read it only after a connect() in the same test.
  inline static std::string seenAccessToken;

 private:
  std::shared_ptr<TokenManager> tokens_;
  bool fail_;
};

class AccountConnectorTest : public ::testing::Test {
 protected:
  AccountConnectorTest() : authorizePage_(oauth_) {
    oauth_.registerClient(kDropboxKey);
    // Adjacent literals join into one scope string, so the space that ends the first piece keeps
    // the last two scopes apart.
    authorizePage_.registerClient(kDropboxKey,
                                  "account_info.read files.metadata.read files.metadata.write files.content.read "
                                  "files.content.write");
    // Started before endpointOverrides() is asked for the addresses that go into the environment.
    oauth_.start();
    environment_.emplace(nlohmann::json{{"QMDropboxAppKey", kDropboxKey},
                                        {"QMServiceEndpoints", oauth_.endpointOverrides()}});
  }

  AccountConnector::Result connect(bool failProfile) {
    AccountConnector::Options options;
    options.makeProvider = [&, failProfile](const CloudAccount& account, std::shared_ptr<TokenManager> tokens) {
      // Kept in the fixture so that a test can still check the account when signIn throws and
      // returns no result.
      madeFor = account;
      EXPECT_FALSE(tokens->persists());
      return std::make_shared<ProfileProvider>(account, std::move(tokens), failProfile);
    };
    return AccountConnector::signIn(ProviderKind::dropbox, [this](const std::string& url) { browser_.open(url); },
                                    options);
  }

  testing::FakeOAuthServer oauth_;
  testing::FakeAuthorizeEndpoint authorizePage_;
  // Optional so that it can be built in the constructor body, once the server runs.
  std::optional<testing::ScopedEnvironment> environment_;
  testing::StandInBrowser browser_;
  CloudAccount madeFor;
};

TEST_F(AccountConnectorTest, ReturnsTheProfileAndTheSignInsOwnTokens) {
  const auto result = connect(false);
  EXPECT_EQ(result.profile, (AccountProfile{"user-1", "me@example.com", "Me"}));
  EXPECT_TRUE(oauth_.isValidAccessToken(result.tokens.accessToken));
  EXPECT_EQ(ProfileProvider::seenAccessToken, result.tokens.accessToken);
  EXPECT_EQ(madeFor.provider, ProviderKind::dropbox);
  // The provider is made before the profile is known, so the account it receives has no user ID
  // yet; that ID arrives in result.profile.
  EXPECT_EQ(madeFor.providerUserID, "");
}

TEST_F(AccountConnectorTest, AProfileFailureAfterSignInIsReportedAndKeepsNothing) {
  try {
    connect(true);
    FAIL() << "the connection succeeded";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::http(500, "profile unavailable"));
  }
  // The error matched above comes from the provider, so the factory callback ran and madeFor holds
  // the ID used for this attempt.
  EXPECT_FALSE(TokenManager::loadTokens(madeFor.id));
}

}  // namespace
}  // namespace qm
