#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Mutex.h"
#include "QuillmereFileProvider/AccountRegistry.h"
#include "QuillmereKit/Auth/KeychainStore.h"
#include "QuillmereKit/Auth/OAuthTokens.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/QuillmereFileProvider/FakeCloud.h"
#include "tests/support/TempDir.h"

namespace qm::testing {

// A fresh data folder with an account list, stored tokens and one FakeCloud tree per account; the
// registry's providers are FakeClouds over those trees.
class FileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalStore::resetForTesting(); }
  void TearDown() override { LocalStore::resetForTesting(); }

  CloudAccount addAccount(ProviderKind kind, const std::string& email = "", bool withTokens = true) {
    CloudAccount account{.id = Uuid::random(), .provider = kind, .providerUserID = "u" + email, .email = email,
                         .displayName = "Name " + email, .addedAt = Date(700000000)};
    accounts_.push_back(account);
    states_[account.id] = std::make_shared<FakeCloud::State>();
    if (withTokens) storeTokens(account.id);
    saveAccounts();
    return account;
  }
  void storeTokens(const Uuid& id) {
    KeychainStore::setValue(OAuthTokens{.accessToken = "at", .refreshToken = "rt", .expiresAt = Date(2e9)},
                            TokenManager::keychainKey(id));
  }
  // Rewrites the list with a modification time of its own, so that every rewrite counts as a change
  // even on file systems with coarse timestamps.
  void saveAccounts() {
    AccountStore::save(accounts_);
    const timespec times[2] = {{1000000000 + ++saves_, 0}, {1000000000 + saves_, 0}};
    ::utimensat(AT_FDCWD, LocalStore::url(std::string(AccountStore::fileName)).c_str(), times, 0);
  }
  // The service of an account (for seeding and inspection; shares its tree with the providers).
  std::shared_ptr<FakeCloud> cloud(const CloudAccount& account) {
    return std::make_shared<FakeCloud>(account, states_.at(account.id));
  }
  ProviderFactory::Maker maker() {
    return [this](const CloudAccount& account, std::shared_ptr<TokenManager>) -> std::shared_ptr<CloudProvider> {
      MutexLock lock(mutex_);
      ++makes_[account.id];
      return std::make_shared<FakeCloud>(account, states_.at(account.id));
    };
  }
  int makes(const Uuid& id) {
    MutexLock lock(mutex_);
    return makes_[id];
  }
  std::shared_ptr<AccountRegistry> makeRegistry() { return std::make_shared<AccountRegistry>(maker()); }

  ScopedEnvironment env_{nlohmann::json{{"QMAppGroupID", "TEAM123.org.quillmere.shared"}}};
  std::vector<CloudAccount> accounts_;
  std::map<Uuid, std::shared_ptr<FakeCloud::State>> states_;
  int saves_ = 0;
  Mutex mutex_;
  std::map<Uuid, int> makes_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm::testing
