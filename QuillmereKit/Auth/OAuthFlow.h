#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Sleeper.h"
#include "QuillmereKit/Auth/OAuthClientCredentials.h"
#include "QuillmereKit/Auth/OAuthTokens.h"
#include "QuillmereKit/Auth/PKCE.h"
#include "QuillmereKit/Auth/TokenEndpoint.h"
#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

// Signs a user in to one service with the OAuth 2.0 authorization-code grant, protected by PKCE
// (S256) and a random state value, and returns the account's first tokens. The browser is sent to
// the service's authorize page; the service sends it back to OAuthClientRegistry::redirectURI, where
// a LoopbackRedirectServer on the fixed redirect port receives the redirect, shows a page and hands
// over the query; the code is then exchanged at the token endpoint. Storing the tokens is the
// caller's business. Runs in the host application only; the extensions only refresh.
class OAuthFlow {
 public:
  // Shows the URL to the user and opens it in their browser (showInBrowser on the desktop, which
  // prints the URL before it starts the opener). Must not throw.
  using OpenURL = std::function<void(const std::string& url)>;

  static constexpr std::string_view kCallbackPath = "/callback";
  // Counted from the return of OpenURL.
  static constexpr double kRedirectTimeoutSeconds = 300;
  static constexpr std::string_view kDoneTitle = "You're signed in";
  static constexpr std::string_view kDoneMessage = "You can close this tab and return to Quillmere.";

  struct Options {
    // The code exchange; the process-wide HTTP session when absent.
    std::optional<TokenEndpoint> tokenEndpoint;
    // The wait for the redirect: a real timer unless a test injects another.
    std::shared_ptr<Sleeper> sleeper;
    double redirectTimeoutSeconds = kRedirectTimeoutSeconds;
  };

  // Errors (all thrown), in the order they are checked:
  //   - no client credentials: CloudError::notConfigured(provider), before anything else happens;
  //   - no secure random value, or the redirect port cannot be had: CloudError::authorizationFailed;
  //   - no redirect within the time-out: authorizationFailed("Timed out waiting for sign-in.");
  //   - the calling task cancelled while waiting: CloudError::authorizationCancelled;
  //   - a redirect with "error" = "access_denied": authorizationCancelled; with another "error":
  //     authorizationFailed("error_description", else "error");
  //   - a first "state" missing or different: authorizationFailed("State mismatch. Please try again.");
  //   - no non-empty "code": authorizationFailed("No authorization code was returned.");
  //   - the code exchange's errors (TokenEndpoint).
  static OAuthTokens authorize(ProviderKind provider, const OpenURL& openURL);
  static OAuthTokens authorize(ProviderKind provider, const OpenURL& openURL, const Options& options);

  // The authorize page's URL: the service's authorize endpoint with client_id, response_type=code,
  // redirect_uri, code_challenge, code_challenge_method=S256, state, the joined scopes and the
  // service's extra parameters, sorted by name and percent-encoded. Never the client secret.
  static std::string authorizeURL(ProviderKind provider, const OAuthClientCredentials& credentials,
                                  const PKCE& pkce, const std::string& state);
};

}  // namespace qm
