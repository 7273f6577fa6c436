#pragma once

// The authorize endpoints of the fake OAuth server (RFC 6749 section 4.1 with PKCE, RFC 7636), on the
// FakeOAuthServer's listener:
//   Google     GET /o/oauth2/v2/auth
//   Dropbox    GET /oauth2/authorize
//   Microsoft  GET /common/oauth2/v2.0/authorize
//
// A valid request (a registered client id, response_type=code, exactly the registered redirect URI,
// an S256 challenge of 43 characters, a state, the client's scopes, no client secret) is answered,
// as a user who approves, with a 302 to the redirect URI carrying a fresh one-time code and the
// state; the code is handed to the token endpoint bound to the challenge, so the code exchange must
// bring the matching verifier. A request with an unknown client or another redirect URI gets an error
// page and no redirect (the service cannot trust that URI); any other fault is redirected as
// error=invalid_request with the state. A test may have the user decline, or rewrite the redirect's
// query into forms that no real service sends.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereDemoCloud/Fakes/FakeOAuthServer.h"

namespace qm::testing {

class FakeAuthorizeEndpoint {
 public:
  using QueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;
  using Rewrite = std::function<void(QueryItems& redirectQuery)>;

  static constexpr const char* kRedirectURI = "http://127.0.0.1:53682/callback";

  // Adds the routes to `server`, which must not have been started yet and must outlive this.
  explicit FakeAuthorizeEndpoint(FakeOAuthServer& server, std::string redirectURI = kRedirectURI);

  // A client that may ask for authorization, with the scopes it must ask for (joined by spaces).
  void registerClient(const std::string& clientID, const std::string& scope);
  // From now on the user answers with this error instead of approving ("access_denied" when the
  // user declines); nothing means approve.
  void setRefusal(std::optional<std::string> error, std::optional<std::string> description = std::nullopt);
  // Applied to every redirect's query just before it is sent.
  void setRewrite(Rewrite rewrite);

  // The decoded query of every authorize request, in arrival order.
  std::vector<std::map<std::string, std::string>> requests() const;
  std::vector<std::string> issuedCodes() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  FakeOAuthServer& server_;
  const std::string redirectURI_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> scopes_;  // client id -> scope
  std::optional<std::string> refusal_;
  std::optional<std::string> refusalDescription_;
  Rewrite rewrite_;
  std::vector<std::map<std::string, std::string>> requests_;
  std::vector<std::string> codes_;
};

}  // namespace qm::testing
