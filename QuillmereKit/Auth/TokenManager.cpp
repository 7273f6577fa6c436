#include "QuillmereKit/Auth/TokenManager.h"

#include <stop_token>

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
  std::lock_guard lock(mutex_);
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
  }
}

void TokenManager::deleteTokens(const Uuid& accountID) { KeychainStore::remove(keychainKey(accountID)); }

void TokenManager::save() const {
  // Written under the lock that guards the tokens, as the write after a refresh is: otherwise a copy
  // taken here could reach the keychain after a refresh stored newer tokens, and the item would fall
  // behind what this manager uses.
  std::lock_guard lock(mutex_);
  KeychainStore::set(dumpJson(encodeJson(tokens_, kKeychainDates)), keychainKey(accountID_));
}

void TokenManager::replace(OAuthTokens tokens) {
  {
    std::lock_guard lock(mutex_);
    tokens_ = std::move(tokens);
  }
  if (persist_) save();
}

bool TokenManager::expiresSoon(const std::optional<Date>& expiresAt) const {
  return expiresAt && expiresAt->secondsSince(endpoint_.clock()->now()) < kRefreshMarginSeconds;
}

std::string TokenManager::accessToken() {
  std::unique_lock lock(mutex_);
  if (inFlight_) {
    const auto joined = *inFlight_;
    lock.unlock();
    return joined.get().accessToken;
  }
  if (expiresSoon(tokens_.expiresAt) && tokens_.refreshToken) return startRefresh(lock).accessToken;
  return tokens_.accessToken;
}

OAuthTokens TokenManager::refresh() {
  std::unique_lock lock(mutex_);
  if (inFlight_) {
    const auto joined = *inFlight_;
    lock.unlock();
    return joined.get();
  }
  return startRefresh(lock);
}

OAuthTokens TokenManager::startRefresh(std::unique_lock<std::mutex>& lock) {
  if (persist_) {
    // Another process may already have spent the refresh token and stored what it got. The re-read
    // happens under the lock so no refresh of this manager can start in between.
    if (auto stored = loadTokens(accountID_); stored && *stored != tokens_ && !expiresSoon(stored->expiresAt)) {
      tokens_ = *stored;
      return tokens_;
    }
  }
  if (!tokens_.refreshToken) throw CloudError::reauthenticationRequired(provider_);

  const std::string refreshToken = *tokens_.refreshToken;
  std::promise<OAuthTokens> promise;
  inFlight_ = promise.get_future().share();
  lock.unlock();

  // The refresh runs here, on the starting caller's thread, but under a stop token of its own: the
  // caller's cancellation must not cut off a request that every joined caller waits for.
  std::optional<OAuthTokens> result;
  std::exception_ptr error;
  {
    std::stop_source unstoppable(std::nostopstate);
    TaskScope scope(unstoppable.get_token());
    try {
      result = endpoint_.refresh(provider_, refreshToken);
    } catch (...) {
      error = std::current_exception();
    }
  }

  lock.lock();
  if (result) {
    tokens_ = *result;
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
  lock.unlock();

  if (error) {
    promise.set_exception(error);
    std::rethrow_exception(error);
  }
  promise.set_value(*result);
  return *result;
}

}  // namespace qm
