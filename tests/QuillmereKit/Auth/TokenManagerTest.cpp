#include "QuillmereKit/Auth/TokenManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Keychain/KeychainStatus.h"
#include "Platform/Task.h"
#include "QuillmereKit/Auth/KeychainStore.h"
#include "QuillmereKit/Model/CloudError.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using testing::ScopedEnvironment;
using testing::ScriptedReply;
using testing::ScriptedTransport;
using testing::SentRequest;
using Json = nlohmann::json;

const Json kInfo{{"QMDropboxAppKey", "dkey"}};
const Uuid kAccount = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");

// The refresh token a token request spent.
std::string spentRefreshToken(const SentRequest& request) {
  const auto start = request.body.find("refresh_token=");
  if (start == std::string::npos) return "";
  const auto end = request.body.find('&', start);
  return request.body.substr(start + 14, end == std::string::npos ? std::string::npos : end - start - 14);
}

class TokenManagerTest : public ::testing::Test {
 protected:
  TokenManagerTest() {
    // Every token request succeeds with "new-<n>", valid for an hour, and no new refresh token.
    transport->setHandler([this](const SentRequest&) {
      const int n = ++issued;
      return ScriptedReply::json(200, R"({"access_token":"new-)" + std::to_string(n) + R"(","expires_in":3600})");
    });
  }

  std::shared_ptr<TokenManager> manager(OAuthTokens tokens, bool persist) {
    return std::make_shared<TokenManager>(kAccount, ProviderKind::dropbox, std::move(tokens), persist,
                                          TokenEndpoint(transport, clock));
  }
  Date in(double seconds) const { return clock->now().addingSeconds(seconds); }

  ScopedEnvironment env{kInfo};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date(700000000));
  std::atomic<int> issued{0};
};

TEST_F(TokenManagerTest, RefreshesAheadOnlyWithinTheMargin) {
  struct Case {
    const char* name;
    std::optional<double> expiresIn;
    std::optional<std::string> refreshToken;
    std::string expected;
  };
  const Case cases[] = {
      {"no expiry", std::nullopt, "r", "held"},
      {"exactly 90 s away", 90.0, "r", "held"},
      {"89.9 s away", 89.9, "r", "new-1"},
      {"expired", -5.0, "r", "new-1"},
      {"expired without a refresh token", -5.0, std::nullopt, "held"},
  };
  for (const auto& c : cases) {
    issued = 0;
    std::optional<Date> expiry;
    if (c.expiresIn) expiry = in(*c.expiresIn);
    auto tokens = manager({"held", c.refreshToken, expiry}, false);
    EXPECT_EQ(tokens->accessToken(), c.expected) << c.name;
    if (c.expected != "held") {
      EXPECT_EQ(tokens->tokens(), (OAuthTokens{"new-1", "r", in(3600)})) << c.name;
    }
  }
  auto stuck = manager({"held", std::nullopt, in(-5)}, false);
  try {
    stuck->refresh();
    ADD_FAILURE() << "refresh without a refresh token succeeded";
  } catch (const CloudError& e) {
    EXPECT_EQ(e, CloudError::reauthenticationRequired(ProviderKind::dropbox));
  }
}

// Ten callers find the token expiring at once: the one refresh request is shared by all of them.
TEST_F(TokenManagerTest, TenCallersShareOneRefresh) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    issued = 0;
    const size_t before = transport->requestCount();
    auto tokens = manager({"old", "r", in(10)}, false);
    std::atomic<int> calling{0};
    const auto waitForAllCallers = [&](const SentRequest&) {
      // Hold the request until every caller is in accessToken(), so they all find it in flight.
      while (calling.load() < 10) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    if (fails) {
      transport->reply(ScriptedReply::json(400, R"({"error":"invalid_grant"})"), waitForAllCallers);
    } else {
      transport->reply(ScriptedReply::json(200, R"({"access_token":"shared","expires_in":3600})"), waitForAllCallers);
    }

    // Every caller catches the one shared error, which its last holder frees. The reference count
    // that orders the free after the other callers' reads lives in the C++ runtime, out of
    // ThreadSanitizer's sight; held here until the callers have ended, the error is freed on this thread.
    std::mutex keptMutex;
    std::vector<std::exception_ptr> keptErrors;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 10; ++i) {
      results.push_back(std::async(std::launch::async, [&] {
        ++calling;
        try {
          return tokens->accessToken();
        } catch (const CloudError& e) {
          {
            std::lock_guard lock(keptMutex);
            keptErrors.push_back(std::current_exception());
          }
          return std::string("error: ") + e.what();
        }
      }));
    }
    for (auto& result : results) {
      EXPECT_EQ(result.get(), fails ? "error: Your Dropbox sign-in has expired." : "shared");
    }
    EXPECT_EQ(transport->requestCount() - before, 1u);
    EXPECT_EQ(tokens->tokens().accessToken, fails ? "old" : "shared");
  }
}

// The refresh runs on the thread of the caller that started it, under a stop token of its own:
// cancelling that caller, or a caller that joined, stops neither the refresh nor the other callers.
// A joined caller whose own task is cancelled stops waiting at once (a slow token endpoint must not
// hold a cancelled read or listing).
TEST_F(TokenManagerTest, CancellingCallersDoesNotCancelTheRefresh) {
  auto tokens = manager({"old", "r", in(10)}, false);
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> cancelledInsideRefresh{true};
  std::thread::id refreshThread;
  transport->reply(ScriptedReply::json(200, R"({"access_token":"fresh","expires_in":3600})"),
                   [&](const SentRequest&) {
                     refreshThread = std::this_thread::get_id();
                     arrived.set_value();
                     released.wait();
                     cancelledInsideRefresh = Task::isCancelled();
                   });

  std::thread::id starterThread;
  const auto starter = runTask([&] {
    starterThread = std::this_thread::get_id();
    return tokens->accessToken();
  });
  arrived.get_future().wait();
  std::atomic<bool> joining{false};
  const auto joiner = runTask([&] {
    joining = true;
    return tokens->accessToken();
  });
  // Give the joiner time to find the refresh in flight and wait for it.
  while (!joining) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  starter.cancel();
  joiner.cancel();
  EXPECT_THROW(joiner.value(), CancellationError);  // before the refresh ends
  release.set_value();

  EXPECT_EQ(starter.value(), "fresh");
  EXPECT_FALSE(cancelledInsideRefresh);
  EXPECT_EQ(refreshThread, starterThread);
  EXPECT_EQ(transport->requestCount(), 1u);
}

// A refusal of a token that a refresh replaced meanwhile spends no refresh token.
TEST_F(TokenManagerTest, ARefusedTokenIsRefreshedOnlyWhileItIsHeld) {
  auto tokens = manager({"t0", "r", std::nullopt}, false);
  EXPECT_EQ(tokens->refresh("t0").accessToken, "new-1");
  EXPECT_EQ(tokens->refresh("t0").accessToken, "new-1");
  EXPECT_EQ(transport->requestCount(), 1u);
  EXPECT_EQ(tokens->refresh("new-1").accessToken, "new-2");
  EXPECT_EQ(transport->requestCount(), 2u);
  // Texts that quote what was sent lose the current and the replaced token, wherever they stand.
  EXPECT_EQ(tokens->redactingTokens("a new-2 b \"new-1\" c new-1new-2 t0"),
            "a <redacted> b \"<redacted>\" c <redacted><redacted> t0");
}

TEST_F(TokenManagerTest, TakeOverOfKeychainTokens) {
  struct Case {
    const char* name;
    OAuthTokens held;
    // What the keychain holds; "held" stores the manager's own tokens through save().
    std::optional<OAuthTokens> stored;
    bool storeHeld;
    bool takenOver;
  };
  const Date awkward = in(3599.123456789012);
  const Case cases[] = {
      {"own tokens saved earlier", {"a", "r-held", awkward}, std::nullopt, true, false},
      {"no item", {"a", "r-held", in(10)}, std::nullopt, false, false},
      {"differs but expires in 60 s", {"a", "r-held", in(10)}, OAuthTokens{"b", "r-other", in(60)}, false, false},
      {"differs, exactly 90 s away", {"a", "r-held", in(10)}, OAuthTokens{"b", "r-other", in(90)}, false, true},
      {"differs, no expiry", {"a", "r-held", in(10)}, OAuthTokens{"b", std::nullopt, std::nullopt}, false, true},
      {"expired without refresh token", {"a", std::nullopt, in(-5)}, OAuthTokens{"b", "r-other", in(600)}, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment fresh(kInfo);
    const size_t before = transport->requestCount();
    auto tokens = manager(c.held, true);
    if (c.storeHeld) tokens->save();
    if (c.stored) KeychainStore::setValue(*c.stored, TokenManager::keychainKey(kAccount));

    const OAuthTokens result = tokens->refresh();
    if (c.takenOver) {
      EXPECT_EQ(result, *c.stored);
      EXPECT_EQ(transport->requestCount(), before);
    } else {
      ASSERT_EQ(transport->requestCount(), before + 1);
      // The network refresh spends the token held in memory, never one from the keychain.
      EXPECT_EQ(spentRefreshToken(transport->request(before)), "r-held");
      EXPECT_EQ(result.refreshToken, "r-held");
      EXPECT_EQ(TokenManager::loadTokens(kAccount), result);
    }
    EXPECT_EQ(tokens->tokens(), result);
  }
}

TEST_F(TokenManagerTest, WithoutPersistenceTheKeychainIsNeitherReadNorWritten) {
  const OAuthTokens other{"other", "r-other", in(3600)};
  KeychainStore::setValue(other, TokenManager::keychainKey(kAccount));
  auto tokens = manager({"a", "r", in(3600)}, false);
  EXPECT_EQ(tokens->refresh().accessToken, "new-1");
  tokens->replace({"replaced"});
  EXPECT_EQ(TokenManager::loadTokens(kAccount), other);
  EXPECT_EQ(tokens->tokens(), OAuthTokens{"replaced"});
}

TEST_F(TokenManagerTest, ReplaceSavesAndAFailedSaveAfterRefreshIsIgnored) {
  auto tokens = manager({"a", "r", in(3600)}, true);
  tokens->replace({"b", "r2", in(100)});
  EXPECT_EQ(TokenManager::loadTokens(kAccount), (OAuthTokens{"b", "r2", in(100)}));

  class FailingBackend : public SecretBackend {
   public:
    std::int32_t update(const SecretItemKey&, std::string_view) override { return KeychainStatus::io; }
    std::int32_t add(const SecretItemKey&, std::string_view, const SecretItemAttributes&) override {
      return KeychainStatus::io;
    }
    SecretReadResult read(const SecretItemKey&) override { return {KeychainStatus::itemNotFound, std::nullopt}; }
    std::int32_t remove(const SecretItemKey&) override { return KeychainStatus::success; }
  };
  KeychainStore::setBackendForTesting(std::make_shared<FailingBackend>());
  EXPECT_EQ(tokens->refresh().accessToken, "new-1");
  EXPECT_EQ(tokens->accessToken(), "new-1");
  EXPECT_THROW(tokens->replace({"c"}), KeychainError);
  EXPECT_EQ(tokens->tokens(), OAuthTokens{"c"});
  KeychainStore::setBackendForTesting(nullptr);
}

// A save() that is slow to reach the keychain must not land after a refresh that stored newer tokens.
TEST_F(TokenManagerTest, ASlowSaveNeverOverwritesTheTokensOfALaterRefresh) {
  class GatedBackend : public SecretBackend {
   public:
    explicit GatedBackend(std::shared_ptr<SecretBackend> inner) : inner_(std::move(inner)) {}
    std::int32_t update(const SecretItemKey& key, std::string_view data) override {
      holdFirstWrite();
      return inner_->update(key, data);
    }
    std::int32_t add(const SecretItemKey& key, std::string_view data, const SecretItemAttributes& a) override {
      holdFirstWrite();
      return inner_->add(key, data, a);
    }
    SecretReadResult read(const SecretItemKey& key) override { return inner_->read(key); }
    std::int32_t remove(const SecretItemKey& key) override { return inner_->remove(key); }

    std::promise<void> entered;
    std::promise<void> release;

   private:
    void holdFirstWrite() {
      if (held_.exchange(true)) return;
      entered.set_value();
      release.get_future().wait();
    }
    std::shared_ptr<SecretBackend> inner_;
    std::atomic<bool> held_{false};
  };
  auto gated = std::make_shared<GatedBackend>(KeychainStore::backend());
  KeychainStore::setBackendForTesting(gated);

  auto tokens = manager({"a", "r", in(3600)}, true);
  auto saving = std::async(std::launch::async, [&] { tokens->save(); });
  gated->entered.get_future().wait();
  auto refreshing = std::async(std::launch::async, [&] { return tokens->refresh(); });
  // Give the refresh every chance to finish while the save is still on its way to the keychain.
  refreshing.wait_for(std::chrono::milliseconds(300));
  gated->release.set_value();
  saving.get();
  EXPECT_EQ(refreshing.get().accessToken, "new-1");

  EXPECT_EQ(TokenManager::loadTokens(kAccount), tokens->tokens());
  KeychainStore::setBackendForTesting(nullptr);
}

// Two managers of one account on one keychain act as the two extensions' processes.
TEST_F(TokenManagerTest, TwoProcessesShareRefreshesThroughTheKeychain) {
  const OAuthTokens initial{"t0", "r0", in(30)};
  auto first = manager(initial, true);
  auto second = manager(initial, true);

  EXPECT_EQ(first->accessToken(), "new-1");
  // The second finds the first one's tokens stored and takes them over instead of spending r0 again.
  EXPECT_EQ(second->accessToken(), "new-1");
  EXPECT_EQ(transport->requestCount(), 1u);

  // A 401 in the second: its keychain item is its own (equal, exactly), so it refreshes for real...
  EXPECT_EQ(second->refresh().accessToken, "new-2");
  // ...and the first, on its next 401, takes the second's result over.
  EXPECT_EQ(first->refresh().accessToken, "new-2");
  EXPECT_EQ(transport->requestCount(), 2u);
}

TEST_F(TokenManagerTest, LoadTokensNeverThrowsOnACorruptItem) {
  KeychainStore::set(R"({"accessToken":"SECRET-A","expiresAt":1e400})", TokenManager::keychainKey(kAccount));
  EXPECT_EQ(TokenManager::loadTokens(kAccount), std::nullopt);
}

TEST_F(TokenManagerTest, LoadTokensLogsWithoutTheItemsContents) {
  testing::LogLines log;
  EXPECT_EQ(TokenManager::loadTokens(kAccount), std::nullopt);
  KeychainStore::set(R"({"accessToken":"SECRET-A","refreshToken":7})", TokenManager::keychainKey(kAccount));
  EXPECT_EQ(TokenManager::loadTokens(kAccount), std::nullopt);
  KeychainStore::set("SECRET not json", TokenManager::keychainKey(kAccount));
  EXPECT_EQ(TokenManager::loadTokens(kAccount), std::nullopt);
  std::vector<std::string> lines;
  for (const auto& line : log.all()) lines.push_back(line.category + "|" + line.message);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "diag|no saved tokens for account 0F8FAD5B-D9CB-469F-A165-70867728950E");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind("diag|reading tokens for account 0F8FAD5B-D9CB-469F-A165-70867728950E failed: ", 0), 0u)
        << lines[i];
    EXPECT_EQ(lines[i].find("SECRET"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[1].find("refreshToken"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace qm
