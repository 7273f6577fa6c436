/*
 * Checks that the factory chooses a provider by account kind and builds a new one on each call,
 * with the caller's TokenManager as the part that two providers share.
 */
#include "QuillmereKit/Library/ProviderFactory.h"

#include <gtest/gtest.h>

#include "QuillmereKit/Content/RangeReadable.h"
#include "QuillmereKit/Providers/GoogleDrive/GoogleDriveProvider.h"

namespace qm {
namespace {

TEST(ProviderFactoryTest, KindDecidesTypeAndCapabilities) {
  // The numbers are raw flag sets compared whole, so a capability that is gained, lost or given
  // another bit fails here.
  const std::pair<ProviderKind, std::int64_t> cases[] = {
      {ProviderKind::googleDrive, 29}, {ProviderKind::dropbox, 19}, {ProviderKind::oneDrive, 19}};
  for (const auto& [kind, capabilities] : cases) {
    const CloudAccount account{.id = Uuid::random(), .provider = kind};
    auto tokens = std::make_shared<TokenManager>(account.id, kind, OAuthTokens{.accessToken = "a"}, false);
    const auto provider = ProviderFactory::make(account, tokens);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->account(), account);
    EXPECT_EQ(provider->capabilities().rawValue, capabilities);
    ASSERT_NE(provider->asRangeReadable(), nullptr);
  }
}

TEST(ProviderFactoryTest, EachCallIsIndependentButSharesTheTokenManager) {
  const CloudAccount account{.id = Uuid::random(), .provider = ProviderKind::googleDrive};
  auto tokens = std::make_shared<TokenManager>(account.id, account.provider, OAuthTokens{.accessToken = "a"}, false);
  const auto first = ProviderFactory::make(account, tokens);
  const auto second = ProviderFactory::make(account, tokens);
  EXPECT_NE(first, second);
  const RangeFetcher a = first->asRangeReadable()->rangeFetcher();
  const RangeFetcher b = second->asRangeReadable()->rangeFetcher();
  // Separate providers hold separate HTTP and cache objects, yet both HTTP objects point to the
  // caller's own TokenManager, so the two work from one set of tokens.
  EXPECT_NE(a.http, b.http);
  EXPECT_NE(a.cache, b.cache);
  EXPECT_EQ(a.http->tokens(), tokens);
  EXPECT_EQ(b.http->tokens(), tokens);
  // The cast is unchecked and valid only because the account kind is googleDrive. Neither making a
  // provider nor asking for its fetcher may load reachable().
  EXPECT_FALSE(static_cast<GoogleDriveProvider&>(*first).reachable().isLoaded());
}

}  // namespace
}  // namespace qm
