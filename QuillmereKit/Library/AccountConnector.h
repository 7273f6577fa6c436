#pragma once

#include "QuillmereKit/Auth/OAuthFlow.h"
#include "QuillmereKit/Auth/OAuthTokens.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "QuillmereKit/Model/AccountProfile.h"

namespace qm {

// Connects a new account for the host application: browser sign-in, then the service's word on who
// signed in. Stores nothing; turning the result into a stored account is the host's work.
class AccountConnector {
 public:
  struct Result {
    AccountProfile profile;
    OAuthTokens tokens;  // the set the sign-in returned, even if the profile request refreshed it
  };

  struct Options {
    OAuthFlow::Options flow;
    ProviderFactory::Maker makeProvider = ProviderFactory::defaultMaker();
  };

  static Result signIn(ProviderKind provider, const OAuthFlow::OpenURL& openURL);
  static Result signIn(ProviderKind provider, const OAuthFlow::OpenURL& openURL, const Options& options);
};

}  // namespace qm
