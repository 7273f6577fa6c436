#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "Platform/Mutex.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Auth/OAuthTokens.h"
#include "QuillmereKit/Auth/TokenEndpoint.h"
#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

// Holds one account's OAuth tokens and hands a usable access token to every request made for it.
//
// One refresh at a time: the caller that finds a refresh is needed starts it, under the same lock hold
// as the check, and runs it on its own thread with a stop token of its own (so cancelling that caller
// does not cancel it; the token endpoint's 60-second deadline bounds it); every other caller joins it
// and gets the same tokens or the same error, or stops waiting with CancellationError when its own task
// is cancelled. The lock is released while the request runs and while callers wait for it.
//
// With `persist` on (both extensions), the keychain item "tokens." + account UUID is kept in step:
// before spending its refresh token the manager re-reads the item and takes over tokens that another
// process already refreshed (when they differ from its own and do not expire within 90 seconds), and
// after every successful refresh it writes the new tokens back (a failed write is ignored). With
// `persist` off (a freshly signed-in account) the keychain is neither read nor written.
//
// Share one manager per account per process (std::shared_ptr): the provider's AuthorizedHTTPClient and
// the range reader both use it.
class TokenManager {
 public:
  // A token counts as about to expire when it expires in less than this (strictly).
  static constexpr double kRefreshMarginSeconds = 90;

  // The endpoint's clock is the manager's clock.
  TokenManager(Uuid accountID, ProviderKind provider, OAuthTokens tokens, bool persist,
               TokenEndpoint endpoint = TokenEndpoint::shared());
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  const Uuid& accountID() const { return accountID_; }
  ProviderKind provider() const { return provider_; }
  bool persists() const { return persist_; }
  // A copy of the tokens held now.
  OAuthTokens tokens() const QM_EXCLUDES(mutex_);

  // "tokens." + the UUID's canonical upper-case text.
  static std::string keychainKey(const Uuid& accountID);
  // The stored tokens, or nothing when the item is missing, unreadable or undecodable (each logged in
  // category "diag", never with the item's contents). Never throws.
  static std::optional<OAuthTokens> loadTokens(const Uuid& accountID);
  // Removes the item (group and legacy, as KeychainStore::remove does). Reports nothing.
  static void deleteTokens(const Uuid& accountID);

  // Writes the held tokens to the keychain item (dates as seconds since 2001, exact). Throws encoding and
  // keychain errors.
  void save() const QM_EXCLUDES(mutex_);
  // Sets the held tokens, then saves when `persist` is on (its error is thrown; the new tokens stay).
  void replace(OAuthTokens tokens) QM_EXCLUDES(mutex_);

  // The access token a request should carry: joins a refresh in flight; refreshes first when the token
  // expires within 90 seconds and a refresh token exists; otherwise the held token unchanged (also an
  // expired one without a refresh token: the server's 401 then leads to refresh()).
  std::string accessToken() QM_EXCLUDES(mutex_);

  // New tokens: joins a refresh in flight, else takes over newer keychain tokens (persist on), else
  // spends the refresh token held in memory. Throws CloudError::reauthenticationRequired(provider) when
  // there is no refresh token, and the token endpoint's errors (the same error to every joined caller).
  // A failed refresh is not remembered. A caller that joined a refresh in flight gets CancellationError
  // when its own task is cancelled before the refresh ends (accessToken() too).
  OAuthTokens refresh() QM_EXCLUDES(mutex_);

  // refresh() for a request that the service refused with `rejectedAccessToken`: when the held token
  // is another one already (a refresh finished while the request was under way), returns the held
  // tokens at once; so a burst of refused requests spends the refresh token once.
  OAuthTokens refresh(const std::string& rejectedAccessToken) QM_EXCLUDES(mutex_);

  // `text` with every occurrence of the access tokens this manager handed out lately (the current one
  // and the one it replaced) cut out, for texts that quote what a service was sent.
  std::string redactingTokens(std::string text) const QM_EXCLUDES(mutex_);

 private:
  bool expiresSoon(const std::optional<Date>& expiresAt) const;
  // Called with no refresh in flight; releases the lock while the request runs.
  OAuthTokens startRefresh() QM_REQUIRES(mutex_);
  // Called with a refresh in flight, `lock` holding the mutex: waits for it with the lock released, or
  // throws CancellationError when the calling task is cancelled first.
  OAuthTokens joinRefresh(MutexLock& lock) QM_REQUIRES(mutex_);
  void setTokensLocked(OAuthTokens tokens) QM_REQUIRES(mutex_);

  const Uuid accountID_;
  const ProviderKind provider_;
  const bool persist_;
  const TokenEndpoint endpoint_;

  mutable Mutex mutex_;
  OAuthTokens tokens_ QM_GUARDED_BY(mutex_);
  std::optional<std::string> previousAccessToken_ QM_GUARDED_BY(mutex_);
  std::optional<std::shared_future<OAuthTokens>> inFlight_ QM_GUARDED_BY(mutex_);
  std::uint64_t refreshesEnded_ QM_GUARDED_BY(mutex_) = 0;
  std::condition_variable_any refreshEnded_;
};

}  // namespace qm
