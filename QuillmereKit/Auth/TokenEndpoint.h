#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.h"
#include "Platform/Http/HttpTransport.h"
#include "QuillmereKit/Auth/OAuthClientCredentials.h"
#include "QuillmereKit/Auth/OAuthTokens.h"
#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

// The client side of a service's OAuth token endpoint: the code exchange at the end of sign-in and the
// refresh grant. Stateless apart from the transport and clock it was made with; any number of calls
// may run at once. A request never follows a redirect (a 3xx is an error reply like any other) and
// ends with timedOut (offline family) after 60 seconds at most, however slowly its reply arrives.
//
// Errors (all thrown):
//   - no client credentials for the kind: CloudError::notConfigured(kind), nothing sent;
//   - no reply: the transport error classified by asCloudError (offline, ...), else unchanged;
//     CancellationError passes through;
//   - a JSON reply with "error": reauthenticationRequired(kind) for "invalid_grant" on a refresh,
//     otherwise authorizationFailed("error_description", else "error");
//   - anything else that is not a 2xx JSON reply with "access_token": authorizationFailed(
//     "Token endpoint returned <status>. " + the first 200 characters of the body). The body of a 2xx
//     reply is never quoted: it holds the tokens.
class TokenEndpoint {
 public:
  // The process-wide HTTP session and the system clock.
  static TokenEndpoint shared();

  TokenEndpoint(std::shared_ptr<HttpTransport> transport, std::shared_ptr<Clock> clock);

  // The refresh grant. The result carries the service's new refresh token when the reply has one, else
  // `refreshToken`; its expiry is now + "expires_in" (absent without "expires_in").
  OAuthTokens refresh(ProviderKind provider, const std::string& refreshToken) const;

  // The authorization-code grant with the PKCE verifier and OAuthClientRegistry::redirectURI. The
  // result's refresh token is the reply's (absent when it has none).
  OAuthTokens exchangeCode(ProviderKind provider, const std::string& code, const std::string& codeVerifier) const;

  // Posts `form` (formEncoded) to `tokenURL` and reads the reply by the rules above.
  // `previousRefreshToken` is the token being spent (refresh) or nothing (code exchange).
  OAuthTokens request(const std::string& tokenURL, const std::map<std::string, std::string>& form,
                      ProviderKind provider, const std::optional<std::string>& previousRefreshToken) const;

  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace qm
