#pragma once

#include <map>
#include <string>
#include <vector>

#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

// One service's OAuth endpoints, scopes and extra authorize parameters. Values come only from
// forProvider(); the URLs follow the endpoint table (ServiceEndpoints), so an override there moves
// sign-in and refresh too.
struct OAuthEndpoints {
  std::string authorizeURL;
  std::string tokenURL;
  // In request order; sent joined by single spaces (joinedScopes()).
  std::vector<std::string> scopes;
  // Further query parameters of the authorize request.
  std::map<std::string, std::string> extraAuthorizeParameters;

  static OAuthEndpoints forProvider(ProviderKind provider);

  std::string joinedScopes() const;

 private:
  OAuthEndpoints() = default;
};

}  // namespace qm
