/*
 * Checks how the tree turns accounts into volume totals and providers. The totals come at once
 * from what is known and a background refresh of the quotas corrects them later, so the tests poll
 * for it and move the manual clock to reach the next one. A provider is kept per account for as
 * long as the account is listed with the same record. The last test works without the fixture, on
 * the real account list file, and covers what happens when that is damaged, rewritten or removed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "Platform/FileIO.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/QuillmereFS/Tree/TreeFixture.h"

namespace qm::fs::treetest {
namespace {

constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
constexpr std::int64_t kGB = 1'000'000'000;

using VolumeTreeAccountsTest = TreeFixture;

int quotaCalls(InMemoryProvider& remote) {
  int n = 0;
  for (const auto& call : remote.calls()) n += call.starts_with("fetchQuota");
  return n;
}

TEST_F(VolumeTreeAccountsTest, TotalsBeforeAndAfterTheQuotaRefresh) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::optional<StorageQuota>> quotas;  // one account each; none: the fetch fails
    VolumeTree::Totals before;
    VolumeTree::Totals after;
  };
  // Totals are {total, used}. An account whose total is unknown counts 1 TiB plus its use, and
  // with no accounts the total is 1 TiB. So 5 GB used without a total gives 1 TiB + 5 GB, and a
  // failed fetch next to 1 GB of 2 GB gives 2 GB + 1 TiB with 1 GB used. 20 GB used of 15 GB
  // raises the total to 20 GB, and sums stop at the largest signed 64-bit value.
  const Case cases[] = {
      {"no accounts", {}, {kTiB, 0}, {kTiB, 0}},
      {"5 GB of 15 GB", {StorageQuota{5 * kGB, 15 * kGB}}, {kTiB, 0}, {15 * kGB, 5 * kGB}},
      {"no total", {StorageQuota{5 * kGB, std::nullopt}}, {kTiB, 0}, {kTiB + 5 * kGB, 5 * kGB}},
      {"used above totals", {StorageQuota{20 * kGB, 15 * kGB}}, {kTiB, 0}, {20 * kGB, 20 * kGB}},
      {"one fetch fails", {StorageQuota{kGB, 2 * kGB}, std::nullopt}, {2 * kTiB, 0}, {2 * kGB + kTiB, kGB}},
      {"sums saturate",
       {StorageQuota{kMax, kMax}, StorageQuota{kMax, std::nullopt}},
       {2 * kTiB, 0},
       {static_cast<std::uint64_t>(kMax), static_cast<std::uint64_t>(kMax)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture::Scratch fixture;  // a fresh tree and accounts for each case
    std::vector<InMemoryProvider*> remotes;
    for (const auto& quota : c.quotas) {
      InMemoryProvider& r = fixture.remote(fixture.addAccount());
      r.setQuota(quota);
      remotes.push_back(&r);
    }
    EXPECT_EQ(fixture.tree().volumeTotals(), c.before);
    // The manual clock stands still, so polling the totals starts no second refresh; each remote
    // must show exactly one quota call before the totals are compared.
    EXPECT_TRUE(eventually([&] {
      for (auto* r : remotes) {
        if (quotaCalls(*r) != 1) return false;
      }
      return fixture.tree().volumeTotals() == c.after;
    }));
  }
}

TEST_F(VolumeTreeAccountsTest, AtMostOneQuotaRefreshStartsPer300Seconds) {
  InMemoryProvider& r = remote(addAccount());
  r.setQuota(StorageQuota{1, 2});
  tree().volumeTotals();
  ASSERT_TRUE(eventually([&] { return quotaCalls(r) == 1; }));
  // With the first refresh at 0 s, the calls at 299 s and 300 s start none and the one at 301 s
  // does.
  clock_->advance(299);
  tree().volumeTotals();
  clock_->advance(1);  // exactly 300 s: not more than 300
  tree().volumeTotals();
  clock_->advance(1);
  tree().volumeTotals();
  ASSERT_TRUE(eventually([&] { return quotaCalls(r) == 2; }));
  // Gives a refresh started by mistake time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(quotaCalls(r), 2);
}

TEST_F(VolumeTreeAccountsTest, AProviderIsRebuiltOnlyWhenItsAccountRecordChanges) {
  CloudAccount account = addAccount();
  const auto first = tree().provider(account.id);
  EXPECT_EQ(tree().provider(account.id), first);
  EXPECT_EQ(providersMade(), 1);
  EXPECT_EQ(lastTokensUsed(), "token-1");

  // The file is new to the tree, but an equal record keeps the provider.
  setAccounts({account});  // rewritten, same record
  EXPECT_EQ(tree().provider(account.id), first);
  EXPECT_EQ(providersMade(), 1);

  account.displayName = "Renamed";
  setAccounts({account});
  // The rebuilt provider has to take the tokens stored now, not those the first was made with.
  setTokens(account.id, OAuthTokens{.accessToken = "token-new"});
  const auto rebuilt = tree().provider(account.id);
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(rebuilt->account(), account);
  EXPECT_EQ(providersMade(), 2);
  EXPECT_EQ(lastTokensUsed(), "token-new");
  EXPECT_EQ(tree().provider(account.id), rebuilt);
}

TEST_F(VolumeTreeAccountsTest, MissingTokensFailEveryTimeUntilStored) {
  const CloudAccount account = addAccount(ProviderKind::dropbox);
  setTokens(account.id, std::nullopt);
  LogCapture log;
  // Tried twice: the failure must not be remembered silently, so each attempt throws and logs its
  // own line.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      tree().provider(account.id);
      ADD_FAILURE() << "no error";
    } catch (const CloudError& e) {
      EXPECT_EQ(e, CloudError::reauthenticationRequired(ProviderKind::dropbox));
    }
  }
  const std::string line = "fskit: no tokens for account " + account.id.uuidString();
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
  setTokens(account.id, OAuthTokens{.accessToken = "later"});
  EXPECT_NO_THROW(tree().provider(account.id));
}

TEST_F(VolumeTreeAccountsTest, ARemovedAccountIsGoneForRequestsAndTheNextRootListing) {
  const CloudAccount kept = addAccount();
  const CloudAccount removed = addAccount(ProviderKind::oneDrive);
  EXPECT_EQ(childNames(tree().root()).size(), 0u);
  // One account per service, so the folder names need no address.
  EXPECT_EQ(names(tree().children(tree().root())), (std::vector<std::string>{"Google Drive", "OneDrive"}));
  // Reads take the provider the tree holds: never one of an account that is gone.
  const auto built = [&](const Uuid& id) {
    TreeLock::Guard guard(tree().lock());
    return tree().builtProvider(id, guard);
  };
  // (Whether it is built before the first request is not asked: the root listing's background work
  // may build it.)
  const std::shared_ptr<CloudProvider> provider = tree().provider(removed.id);
  EXPECT_EQ(built(removed.id), provider);
  setAccounts({kept});
  try {
    tree().provider(removed.id);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // The test still owns the provider through its own pointer, but the tree must have let go of it
  // with the account.
  EXPECT_EQ(built(removed.id), nullptr);
  ListingTask task;
  {
    // Joined without the freshness rule, so the root is listed anew although its last listing is
    // recent.
    TreeLock::Guard guard(tree().lock());
    task = tree().joinListingLocked(tree().root(), false, guard);
  }
  EXPECT_EQ(names(task.wait()), std::vector<std::string>{"Google Drive"});
}

// Through the real account list in the shared data folder.
TEST(VolumeTreeAccountListTest, AnAccountListThatCannotBeReadKeepsTheAccountsLastRead) {
  const qm::testing::ScopedEnvironment env;
  LocalStore::resetForTesting();  // the data folder is decided once per process
  const auto account = [](int n) {
    return CloudAccount{.id = uuidOf(n), .provider = ProviderKind::dropbox, .providerUserID = "u" + std::to_string(n),
                        .email = "", .displayName = "", .addedAt = Date(0)};
  };
  const auto file = LocalStore::url(std::string(AccountStore::fileName));
  AccountStore::save({account(1)});
  LogCapture log;
  // With no options given, the tree reads the accounts through the real store.
  const auto tree = VolumeTree::create();
  const auto current = [&] {
    TreeLock::Guard guard(tree->lock());
    return tree->currentAccounts(guard);
  };
  ASSERT_EQ(current(), std::vector<CloudAccount>{account(1)});

  const auto errors = [&] {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find("the account list " + file.string() + " cannot be read") != std::string::npos;
    return n;
  };
  // Not valid JSON, so the read fails and the last good list has to serve.
  writeFileAtomically(file, "[{\"id\": ");  // cut short
  EXPECT_EQ(current(), std::vector<CloudAccount>{account(1)});
  // The second read meets the same broken file and must not log again.
  EXPECT_EQ(current(), std::vector<CloudAccount>{account(1)});
  EXPECT_EQ(errors(), 1);  // once per change of the file

  AccountStore::save({account(1), account(2)});
  EXPECT_EQ(current(), (std::vector<CloudAccount>{account(1), account(2)}));
  std::filesystem::remove(file);  // removed by the host: no accounts
  EXPECT_EQ(current(), std::vector<CloudAccount>{});
  // A missing file is an empty list, not a read error, so the count stays at 1.
  EXPECT_EQ(errors(), 1);
  // There is no fixture here whose teardown would do this.
  tree->executors().shutdown();
  // Later tests in this process then choose the data folder afresh.
  LocalStore::resetForTesting();
}

}  // namespace
}  // namespace qm::fs::treetest
