#include "QuillmereHost/HostAccounts.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "QuillmereHost/HostError.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

AccountConnector::Result signedIn(const std::string& userID, const std::string& email, const std::string& token) {
  return AccountConnector::Result{.profile = AccountProfile{userID, email, "Name of " + userID},
                                  .tokens = OAuthTokens{.accessToken = token, .refreshToken = "refresh-" + token}};
}

class HostAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalStore::resetForTesting(); }
  void TearDown() override { LocalStore::resetForTesting(); }

  std::string errorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const HostError& error) {
      return error.what();
    }
    return "(no error)";
  }

  testing::ScopedEnvironment env;
};

TEST_F(HostAccountsTest, AStoredAccountIsListedWithItsTokensWhereTheVolumeReadsThem) {
  const auto first = HostAccounts::store(ProviderKind::dropbox, signedIn("dbid:1", "ada@example.com", "t1"));
  const auto second = HostAccounts::store(ProviderKind::oneDrive, signedIn("od-1", "", "t2"));
  EXPECT_FALSE(first.reconnected);
  EXPECT_EQ(AccountStore::load(), (std::vector<CloudAccount>{first.account, second.account}));
  EXPECT_EQ(first.account.email, "ada@example.com");
  EXPECT_EQ(second.account.label(), "Name of od-1");
  EXPECT_EQ(first.account.addedAt.unixSeconds(), std::floor(first.account.addedAt.unixSeconds()));
  EXPECT_EQ(TokenManager::loadTokens(first.account.id),
            (OAuthTokens{.accessToken = "t1", .refreshToken = std::string("refresh-t1")}));
  EXPECT_EQ(TokenManager::loadTokens(second.account.id)->accessToken, "t2");
}

TEST_F(HostAccountsTest, SigningInAgainAsTheSameUserReplacesTheTokensOfTheOneRecord) {
  const auto first = HostAccounts::store(ProviderKind::dropbox, signedIn("dbid:1", "old@example.com", "t1"));
  // The same user id on another service is another account.
  HostAccounts::store(ProviderKind::googleDrive, signedIn("dbid:1", "g@example.com", "g1"));
  const auto again = HostAccounts::store(ProviderKind::dropbox, signedIn("dbid:1", "new@example.com", "t2"));
  EXPECT_TRUE(again.reconnected);
  EXPECT_EQ(again.account.id, first.account.id);
  EXPECT_EQ(again.account.addedAt, first.account.addedAt);
  const auto accounts = AccountStore::load();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].email, "new@example.com");
  EXPECT_EQ(TokenManager::loadTokens(first.account.id)->accessToken, "t2");
}

TEST_F(HostAccountsTest, AccountsAreFoundByIdEmailOrName) {
  const auto ada = HostAccounts::store(ProviderKind::dropbox, signedIn("u1", "Ada@Example.com", "t1")).account;
  const auto bob = HostAccounts::store(ProviderKind::oneDrive, signedIn("u2", "", "t2")).account;
  HostAccounts::store(ProviderKind::googleDrive, signedIn("u3", "same@example.com", "t3"));
  HostAccounts::store(ProviderKind::oneDrive, signedIn("u4", "same@example.com", "t4"));

  EXPECT_EQ(HostAccounts::find(ada.id.uuidString()).id, ada.id);
  std::string lower = ada.id.uuidString();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(HostAccounts::find(lower).id, ada.id);
  EXPECT_EQ(HostAccounts::find("ada@example.COM").id, ada.id);
  EXPECT_EQ(HostAccounts::find("Name of u2").id, bob.id);

  EXPECT_NE(errorOf([] { HostAccounts::find("nobody@example.com"); }).find("no connected account is called"),
            std::string::npos);
  EXPECT_NE(errorOf([] { HostAccounts::find("same@example.com"); }).find("name one by its id"), std::string::npos);
  EXPECT_NE(errorOf([] { HostAccounts::find(""); }).find("no connected account"), std::string::npos);
}

TEST_F(HostAccountsTest, RemovingAnAccountDropsItsRecordAndItsKeychainItem) {
  const auto ada = HostAccounts::store(ProviderKind::dropbox, signedIn("u1", "ada@example.com", "t1")).account;
  const auto bob = HostAccounts::store(ProviderKind::oneDrive, signedIn("u2", "bob@example.com", "t2")).account;
  EXPECT_EQ(HostAccounts::remove("ada@example.com").id, ada.id);
  EXPECT_EQ(AccountStore::load(), std::vector<CloudAccount>{bob});
  EXPECT_FALSE(TokenManager::loadTokens(ada.id));
  EXPECT_TRUE(TokenManager::loadTokens(bob.id));
  EXPECT_NE(errorOf([] { HostAccounts::remove("ada@example.com"); }), "(no error)");
}

TEST_F(HostAccountsTest, ADamagedAccountListIsNeverOverwritten) {
  const auto file = LocalStore::url("accounts.json");
  writeFileAtomically(file, "[{\"id\": \"not a list I can read\"}]");
  EXPECT_NE(errorOf([] { HostAccounts::store(ProviderKind::dropbox, signedIn("u1", "a@example.com", "t1")); })
                .find("cannot be read"),
            std::string::npos);
  EXPECT_EQ(*readFileIfExists(file), "[{\"id\": \"not a list I can read\"}]");
  EXPECT_NE(errorOf([] { HostAccounts::remove("a@example.com"); }).find("cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace qm
