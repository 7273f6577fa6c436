#include "QuillmereKit/State/AccountStore.h"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalStore::resetForTesting(); }
  void TearDown() override { LocalStore::resetForTesting(); }
  testing::ScopedEnvironment env;
};

const std::string kAccountJson =
    R"({"id":"5B1C6A2E-0F5D-4C63-9A2B-6E0D1A1F2B3C","provider":"dropbox","providerUserID":"u","email":"e",)"
    R"("displayName":"d","addedAt":"2024-05-01T12:30:00Z"})";

TEST_F(AccountStoreTest, SavedAccountsReadBackInOrderFromASortedPrettyFile) {
  EXPECT_TRUE(AccountStore::load().empty());
  const std::vector<CloudAccount> accounts = {
      {Uuid::random(), ProviderKind::oneDrive, "u2", "b@example.com", "B", Date::fromUnixSeconds(1714566600)},
      {Uuid::random(), ProviderKind::googleDrive, "u1", "a@example.com", "A", Date::fromUnixSeconds(1714566601)},
  };
  AccountStore::save(accounts);
  EXPECT_EQ(AccountStore::load(), accounts);

  const auto text = *readFileIfExists(LocalStore::url("accounts.json"));
  EXPECT_NE(text.find("\n    \"addedAt\": \"2024-05-01T12:30:00Z\",\n    \"displayName\": \"B\""), std::string::npos)
      << text;
  EXPECT_LT(text.find("\"email\""), text.find("\"id\""));
  EXPECT_LT(text.find("\"provider\""), text.find("\"providerUserID\""));
}

TEST_F(AccountStoreTest, OneBadAccountEmptiesTheList) {
  const auto fractional = kAccountJson.substr(0, kAccountJson.find("30:00Z")) + "30:00.250Z\"}";
  for (const std::string& text : std::vector<std::string>{"[" + kAccountJson + "]", "[" + kAccountJson + "," + fractional + "]",
                                  "[" + kAccountJson + ",{\"id\":1}]", "{}", "not json"}) {
    writeFileAtomically(LocalStore::url("accounts.json"), text);
    EXPECT_EQ(AccountStore::load().size(), text == "[" + kAccountJson + "]" ? 1u : 0u) << text;
  }
}

}  // namespace
}  // namespace qm
