#include "QuillmereKit/Auth/TokenManager.h"

#include <stdexcept>

namespace qm {

TokenManager::TokenManager(Uuid accountID, ProviderKind provider, OAuthTokens tokens, bool persist,
                           TokenEndpoint endpoint)
    : accountID_(accountID), provider_(provider), persist_(persist), endpoint_(std::move(endpoint)),
      tokens_(std::move(tokens)) {}

OAuthTokens TokenManager::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

std::string TokenManager::keychainKey(const Uuid& accountID) { return "tokens." + accountID.uuidString(); }
std::optional<OAuthTokens> TokenManager::loadTokens(const Uuid&) { return std::nullopt; }
void TokenManager::deleteTokens(const Uuid&) {}
void TokenManager::save() const { throw std::logic_error("not implemented yet"); }
void TokenManager::replace(OAuthTokens tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
}
std::string TokenManager::accessToken() { return tokens().accessToken; }
OAuthTokens TokenManager::refresh() { throw std::logic_error("not implemented yet"); }
bool TokenManager::expiresSoon(const std::optional<Date>&) const { return false; }
OAuthTokens TokenManager::startRefresh(std::unique_lock<std::mutex>&) { throw std::logic_error("not implemented yet"); }

}  // namespace qm
