#include "QuillmereKit/Auth/OAuthEndpoints.h"

#include "QuillmereKit/Auth/ServiceEndpoints.h"

namespace qm {

OAuthEndpoints OAuthEndpoints::forProvider(ProviderKind provider) {
  OAuthEndpoints e;
  switch (provider) {
    case ProviderKind::googleDrive:
      e.authorizeURL = ServiceEndpoints::url(ServiceHost::googleAccounts, "/o/oauth2/v2/auth");
      e.tokenURL = ServiceEndpoints::url(ServiceHost::googleOAuth, "/token");
      // A scope is a name the service knows, not an address: it never follows an endpoint override.
      e.scopes = {"https://www.googleapis.com/auth/drive.file"};
      e.extraAuthorizeParameters = {{"access_type", "offline"}, {"prompt", "consent select_account"}};
      break;
    case ProviderKind::dropbox:
      e.authorizeURL = ServiceEndpoints::url(ServiceHost::dropboxWeb, "/oauth2/authorize");
      e.tokenURL = ServiceEndpoints::url(ServiceHost::dropboxAPI, "/oauth2/token");
      e.scopes = {"account_info.read", "files.metadata.read", "files.metadata.write", "files.content.read",
                  "files.content.write"};
      e.extraAuthorizeParameters = {{"token_access_type", "offline"}, {"force_reapprove", "true"}};
      break;
    case ProviderKind::oneDrive:
      e.authorizeURL = ServiceEndpoints::url(ServiceHost::microsoftLogin, "/common/oauth2/v2.0/authorize");
      e.tokenURL = ServiceEndpoints::url(ServiceHost::microsoftLogin, "/common/oauth2/v2.0/token");
      e.scopes = {"offline_access", "Files.ReadWrite.All", "User.Read"};
      e.extraAuthorizeParameters = {{"prompt", "select_account"}};
      break;
  }
  return e;
}

std::string OAuthEndpoints::joinedScopes() const {
  std::string joined;
  for (const auto& scope : scopes) {
    if (!joined.empty()) joined += ' ';
    joined += scope;
  }
  return joined;
}

}  // namespace qm
