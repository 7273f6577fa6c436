#include "QuillmereKit/Library/AccountConnector.h"

namespace qm {

AccountConnector::Result AccountConnector::signIn(ProviderKind provider, const OAuthFlow::OpenURL& openURL) {
  return signIn(provider, openURL, Options{});
}

AccountConnector::Result AccountConnector::signIn(ProviderKind provider, const OAuthFlow::OpenURL& openURL,
                                                  const Options& options) {
  const OAuthTokens tokens = OAuthFlow::authorize(provider, openURL, options.flow);
  const CloudAccount temporary{.id = Uuid::random(), .provider = provider, .addedAt = Date::now()};
  // Not persisted: nothing is read from or written to the keychain for an account not yet stored.
  auto manager = std::make_shared<TokenManager>(temporary.id, provider, tokens, false);
  const auto accountProvider = options.makeProvider(temporary, manager);
  return Result{.profile = accountProvider->fetchProfile(), .tokens = tokens};
}

}  // namespace qm
