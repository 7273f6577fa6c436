#include "QuillmereKit/Auth/TokenManager.h"

#include <stop_token>
#include <vector>

#include "Platform/Logger.h"
#include "Platform/Task.h"
#include "QuillmereKit/Auth/KeychainStore.h"
#include "QuillmereKit/Model/AppGroup.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

const Logger& diagLog() {
  static const Logger logger(std::string(kAppGroupIdentifierPrefix), "diag");
  return logger;
}

// Keychain JSON keeps dates as seconds since 2001 written with full double precision, so a saved
// expiry reads back bit for bit and the manager recognises its own tokens.
constexpr DateCoding kKeychainDates = DateCoding::secondsSinceReferenceDate;

}  // namespace

TokenManager::TokenManager(Uuid accountID, ProviderKind provider, OAuthTokens tokens, bool persist,
                           TokenEndpoint endpoint)
    : accountID_(accountID), provider_(provider), persist_(persist), endpoint_(std::move(endpoint)),
      tokens_(std::move(tokens)) {}

OAuthTokens TokenManager::tokens() const {
  MutexLock lock(mutex_);
  return tokens_;
}

std::string TokenManager::keychainKey(const Uuid& accountID) { return "tokens." + accountID.uuidString(); }

std::optional<OAuthTokens> TokenManager::loadTokens(const Uuid& accountID) {
  const std::string account = accountID.uuidString();
  std::optional<std::string> bytes;
  try {
    bytes = KeychainStore::data(keychainKey(accountID));
  } catch (const std::exception& e) {
    diagLog().error("reading tokens for account " + account + " failed: " + e.what());
    return std::nullopt;
  }
  if (!bytes) {
    diagLog().error("no saved tokens for account " + account);
    return std::nullopt;
  }
  try {
    // Decoding errors name the key path, the expected type or a byte offset; never the item's text.
    return decodeJson<OAuthTokens>(std::string_view(*bytes), kKeychainDates);
  } catch (const DecodingError& e) {
    diagLog().error("reading tokens for account " + account + " failed: " + e.what());
    return std::nullopt;
  } catch (...) {
    // Documented never to throw: whatever else goes wrong, the item's text is never quoted.
    diagLog().error("reading tokens for account " + account + " failed: the item can't be decoded");
    return std::nullopt;
  }
}

void TokenManager::deleteTokens(const Uuid& accountID) { KeychainStore::remove(keychainKey(accountID)); }

void TokenManager::save() const {
  // Written under the lock that guards the tokens, as the write after a refresh is: otherwise a copy
  // taken here could reach the keychain after a refresh stored newer tokens, and the item would fall
  // behind what this manager uses.
  MutexLock lock(mutex_);
  KeychainStore::set(dumpJson(encodeJson(tokens_, kKeychainDates)), keychainKey(accountID_));
}

void TokenManager::replace(OAuthTokens tokens) {
  {
    MutexLock lock(mutex_);
    setTokensLocked(std::move(tokens));
  }
  if (persist_) save();
}

bool TokenManager::expiresSoon(const std::optional<Date>& expiresAt) const {
  return expiresAt && expiresAt->secondsSince(endpoint_.clock()->now()) < kRefreshMarginSeconds;
}

void TokenManager::setTokensLocked(OAuthTokens tokens) {
  if (tokens.accessToken != tokens_.accessToken) previousAccessToken_ = tokens_.accessToken;
  tokens_ = std::move(tokens);
}

std::string TokenManager::accessToken() {
  MutexLock lock(mutex_);
  if (inFlight_) return joinRefresh(lock).accessToken;
  if (expiresSoon(tokens_.expiresAt) && tokens_.refreshToken) return startRefresh().accessToken;
  return tokens_.accessToken;
}

OAuthTokens TokenManager::refresh() {
  MutexLock lock(mutex_);
  if (inFlight_) return joinRefresh(lock);
  return startRefresh();
}

OAuthTokens TokenManager::refresh(const std::string& rejectedAccessToken) {
  MutexLock lock(mutex_);
  if (inFlight_) return joinRefresh(lock);
  if (tokens_.accessToken != rejectedAccessToken) return tokens_;
  return startRefresh();
}

std::string TokenManager::redactingTokens(std::string text) const {
  std::vector<std::string> sent;
  {
    MutexLock lock(mutex_);
    sent.push_back(tokens_.accessToken);
    if (previousAccessToken_) sent.push_back(*previousAccessToken_);
  }
  constexpr std::string_view kRedacted = "<redacted>";
  for (const auto& token : sent) {
    if (token.empty()) continue;
    // Built anew in one pass, so the cost stays linear in the text's length.
    std::string out;
    std::size_t from = 0;
    for (std::size_t found = text.find(token); found != std::string::npos; found = text.find(token, from)) {
      out.append(text, from, found - from).append(kRedacted);
      from = found + token.size();
    }
    if (from == 0) continue;
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

OAuthTokens TokenManager::joinRefresh(MutexLock& lock) {
  const auto joined = *inFlight_;
  const std::uint64_t ended = refreshesEnded_;
  if (!lock.wait(refreshEnded_, Task::currentStopToken(),
                 [&]() QM_REQUIRES(mutex_) { return refreshesEnded_ != ended; })) {
    throw CancellationError();
  }
  const MutexUnlock unlocked(mutex_);
  return joined.get();
}

OAuthTokens TokenManager::startRefresh() {
  if (persist_) {
    // Another process may already have spent the refresh token and stored what it got. The re-read
    // happens under the lock so no refresh of this manager can start in between.
    if (auto stored = loadTokens(accountID_); stored && *stored != tokens_ && !expiresSoon(stored->expiresAt)) {
      setTokensLocked(*stored);
      return tokens_;
    }
  }
  if (!tokens_.refreshToken) throw CloudError::reauthenticationRequired(provider_);

  const std::string refreshToken = *tokens_.refreshToken;
  std::promise<OAuthTokens> promise;
  inFlight_ = promise.get_future().share();

  // The refresh runs here, on the starting caller's thread, but under a stop token of its own: the
  // caller's cancellation must not cut off a request that every joined caller waits for.
  std::optional<OAuthTokens> result;
  std::exception_ptr error;
  {
    const MutexUnlock unlocked(mutex_);
    std::stop_source unstoppable(std::nostopstate);
    TaskScope scope(unstoppable.get_token());
    try {
      result = endpoint_.refresh(provider_, refreshToken);
    } catch (...) {
      error = std::current_exception();
    }
  }

  if (result) {
    setTokensLocked(*result);
    if (persist_) {
      try {
        KeychainStore::set(dumpJson(encodeJson(*result, kKeychainDates)), keychainKey(accountID_));
      } catch (...) {
        // The new tokens are in use in memory; the keychain keeps the old ones until the next save.
        // Nothing may escape here: the callers that joined wait for the promise set below.
      }
    }
  }
  inFlight_.reset();
  ++refreshesEnded_;
  if (error) {
    promise.set_exception(error);
  } else {
    promise.set_value(*result);
  }
  refreshEnded_.notify_all();

  if (error) std::rethrow_exception(error);
  return *result;
}

}  // namespace qm
