/*
 * Carries a sign-in from the authorize URL to the tokens. authorize() makes a PKCE pair and a
 * random state, starts the loopback server, opens the browser and waits in awaitRedirect() for the
 * redirect or the timeout. It then checks the redirect and trades its code for tokens, proving
 * with the PKCE verifier that both requests come from the same sign-in. The server must be
 * listening before the URL is opened, or a quick redirect would find no one there.
 */
#include "QuillmereKit/Auth/OAuthFlow.h"

#include <atomic>
#include <map>
#include <stdexcept>

#include "Platform/Task.h"
#include "QuillmereKit/Auth/LoopbackRedirectServer.h"
#include "QuillmereKit/Auth/OAuthClientRegistry.h"
#include "QuillmereKit/Auth/OAuthEndpoints.h"
#include "QuillmereKit/Auth/RequestEncoding.h"
#include "QuillmereKit/Auth/PKCE.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

// Races the redirect against a timer. Whichever settles the server first decides; the timer is
// stopped and waited for before this returns, as it refers to the server.
UrlComponents awaitRedirect(LoopbackRedirectServer& server, double timeoutSeconds,
                            const std::shared_ptr<Sleeper>& sleeper) {
  // A timeout and a cancelled caller both settle the server as authorizationCancelled; this flag
  // tells them apart.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  const auto timer = runTask([&server, sleeper, timeoutSeconds, timedOut] {
    sleeper->sleep(timeoutSeconds);
    timedOut->store(true);
    server.stop();
  });
  std::optional<UrlComponents> redirect;
  std::exception_ptr failure;
  try {
    redirect = server.waitForCallback();
  } catch (...) {
    // Held back rather than thrown at once, because the timer must be finished first.
    failure = std::current_exception();
  }
  timer.cancel();
  timer.wait();
  // Checked before the flag, as the timer may still fire just after the redirect has arrived; the
  // redirect then counts.
  if (redirect) return *redirect;
  if (timedOut->load()) throw CloudError::authorizationFailed("Timed out waiting for sign-in.");
  std::rethrow_exception(failure);
}

// Name to value; an item without a value reads as empty, and the first of several items wins.
std::map<std::string, std::string> firstValues(const UrlComponents& redirect) {
  std::map<std::string, std::string> values;
  for (const auto& item : redirect.queryItems()) values.emplace(item.name, item.value.value_or(""));
  return values;
}

}  // namespace

std::string OAuthFlow::authorizeURL(ProviderKind provider, const OAuthClientCredentials& credentials,
                                    const PKCE& pkce, const std::string& state) {
  const OAuthEndpoints endpoints = OAuthEndpoints::forProvider(provider);
  QueryParameters parameters;
  // Set first, so that the fixed parameters below replace a table entry of the same name.
  for (const auto& [name, value] : endpoints.extraAuthorizeParameters) parameters[name] = value;
  parameters["client_id"] = credentials.clientID;
  parameters["response_type"] = "code";
  parameters["redirect_uri"] = std::string(OAuthClientRegistry::redirectURI);
  parameters["code_challenge"] = pkce.challenge();
  parameters["code_challenge_method"] = "S256";
  parameters["state"] = state;
  parameters["scope"] = endpoints.joinedScopes();
  return appendingQuery(endpoints.authorizeURL, parameters);
}

OAuthTokens OAuthFlow::authorize(ProviderKind provider, const OpenURL& openURL) {
  return authorize(provider, openURL, Options{});
}

OAuthTokens OAuthFlow::authorize(ProviderKind provider, const OpenURL& openURL, const Options& options) {
  const auto credentials = OAuthClientRegistry::credentials(provider);
  if (!credentials) throw CloudError::notConfigured(provider);
  // One object serves the whole attempt: its challenge goes into the URL and its verifier into the
  // code exchange, and the service compares the two.
  const PKCE pkce;
  const std::string state = PKCE::randomState();
  const std::string url = authorizeURL(provider, *credentials, pkce, state);

  LoopbackRedirectServer server(OAuthClientRegistry::redirectPort, std::string(kCallbackPath),
                                std::string(kDoneTitle), std::string(kDoneMessage));
  // Only the service's redirect carries the state: a request from any other page is ignored.
  server.expectState(state);
  server.start();
  openURL(url);
  UrlComponents redirect;
  try {
    redirect = awaitRedirect(server, options.redirectTimeoutSeconds,
                             options.sleeper ? options.sleeper : Sleeper::real());
  } catch (...) {
    server.stop();
    throw;
  }

  // The browser has been shown its page by now, whatever the checks below decide.
  const auto values = firstValues(redirect);
  // With "error=access_denied" the user declined, which counts as a cancellation. With
  // "error=server_error" and no description, the code itself becomes the message.
  if (const auto error = values.find("error"); error != values.end()) {
    if (error->second == "access_denied") throw CloudError::authorizationCancelled();
    const auto description = values.find("error_description");
    throw CloudError::authorizationFailed(description != values.end() ? description->second : error->second);
  }
  // Both this check and the server's go by the first "state" item, so they judge the same value.
  if (const auto returned = values.find("state"); returned == values.end() || returned->second != state) {
    throw CloudError::authorizationFailed("State mismatch. Please try again.");
  }
  const auto code = values.find("code");
  // An empty code is treated like a missing one, so no pointless exchange is sent.
  if (code == values.end() || code->second.empty()) {
    throw CloudError::authorizationFailed("No authorization code was returned.");
  }
  const TokenEndpoint tokenEndpoint = options.tokenEndpoint ? *options.tokenEndpoint : TokenEndpoint::shared();
  return tokenEndpoint.exchangeCode(provider, code->second, pkce.verifier());
}

}  // namespace qm
