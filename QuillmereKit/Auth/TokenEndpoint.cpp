/*
 * Obtains tokens from a provider's token endpoint, either for a refresh token or for a sign-in
 * code. Both public calls look up the client credentials, extend the common form with the fields
 * of their grant and hand it to request, which posts it once and sorts the reply into tokens or a
 * thrown error. The previous refresh token travels along as an optional argument: it tells request
 * which kind of call it serves and fills in when the reply brings no new one. The transport and
 * clock are injected, so replies and expiry times can be controlled from outside.
 */
#include "QuillmereKit/Auth/TokenEndpoint.h"

#include "Platform/Http/CurlTransport.h"
#include "Platform/Json.h"
#include "Platform/TextCase.h"
#include "Platform/TransportError.h"
#include "QuillmereKit/Auth/OAuthClientRegistry.h"
#include "QuillmereKit/Auth/OAuthEndpoints.h"
#include "QuillmereKit/Auth/RequestEncoding.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace qm {
namespace {

constexpr double kRequestIdleTimeoutSeconds = 60;
// A token endpoint that trickles its reply must not hold an account's requests for ever.
constexpr double kRequestDeadlineSeconds = 60;
// Limits how much of a failed reply's body is copied into the error message.
constexpr std::size_t kQuotedBodyCharacters = 200;

// The token endpoint's JSON reply. Every member is optional; a member of the wrong type makes the whole
// reply undecodable.
struct TokenResponse {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  std::optional<double> expiresIn;
  std::optional<std::string> error;
  std::optional<std::string> errorDescription;
};

// A body that is not JSON, such as a proxy's HTML page, gives nothing instead of an exception, so
// request can still report the HTTP status.
std::optional<TokenResponse> decodeTokenResponse(const std::string& body) {
  try {
    const Json document = parseJson(body);
    const JsonReader r(document);
    if (!document.is_object()) return std::nullopt;
    return TokenResponse{
        .accessToken = r.optional<std::string>("access_token"),
        .refreshToken = r.optional<std::string>("refresh_token"),
        .expiresIn = r.optional<double>("expires_in"),
        .error = r.optional<std::string>("error"),
        .errorDescription = r.optional<std::string>("error_description"),
    };
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

// The first `count` characters (code points) of valid UTF-8 text; nothing for any other bytes.
std::string utf8Prefix(const std::string& text, std::size_t count) {
  if (!isValidUtf8(text)) return "";
  std::size_t end = 0;
  // Each round steps over one lead byte and then its continuation bytes (those of the form
  // 10xxxxxx), so a character is not cut in half. With a count of 1, the two bytes C3 A9 are both
  // kept.
  for (std::size_t characters = 0; end < text.size() && characters < count; ++characters) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::map<std::string, std::string> baseForm(ProviderKind provider, const OAuthClientCredentials& credentials) {
  std::map<std::string, std::string> form{{"client_id", credentials.clientID}};
  // The key is left out entirely when the client has no secret, rather than sent with an empty
  // value.
  if (credentials.clientSecret) form["client_secret"] = *credentials.clientSecret;
  if (ServiceDescriptor::of(provider).tokenRequestsNameScopes) {
    form["scope"] = OAuthEndpoints::forProvider(provider).joinedScopes();
  }
  return form;
}

// Runs before a form is built, so an unconfigured provider fails without any network traffic.
OAuthClientCredentials requireCredentials(ProviderKind provider) {
  auto credentials = OAuthClientRegistry::credentials(provider);
  if (!credentials) throw CloudError::notConfigured(provider);
  return *credentials;
}

}  // namespace

TokenEndpoint TokenEndpoint::shared() { return TokenEndpoint(CurlTransport::shared(), Clock::system()); }

TokenEndpoint::TokenEndpoint(std::shared_ptr<HttpTransport> transport, std::shared_ptr<Clock> clock)
    : transport_(std::move(transport)), clock_(std::move(clock)) {}

OAuthTokens TokenEndpoint::refresh(ProviderKind provider, const std::string& refreshToken) const {
  const OAuthClientCredentials credentials = requireCredentials(provider);
  auto form = baseForm(provider, credentials);
  form["grant_type"] = "refresh_token";
  form["refresh_token"] = refreshToken;
  // The token is passed a second time as the previous one, so that it survives a reply without a
  // replacement and a rejected grant can be recognised as the end of this account's authorization.
  return request(OAuthEndpoints::forProvider(provider).tokenURL, form, provider, refreshToken);
}

OAuthTokens TokenEndpoint::exchangeCode(ProviderKind provider, const std::string& code,
                                        const std::string& codeVerifier) const {
  const OAuthClientCredentials credentials = requireCredentials(provider);
  auto form = baseForm(provider, credentials);
  form["grant_type"] = "authorization_code";
  form["code"] = code;
  // OAuth requires the same redirect URI here as in the authorize request; a server refuses the
  // code when they differ.
  form["redirect_uri"] = std::string(OAuthClientRegistry::redirectURI);
  form["code_verifier"] = codeVerifier;
  // There is no earlier refresh token at a first sign-in, so "invalid_grant" here becomes
  // authorizationFailed and not a request to sign in again.
  return request(OAuthEndpoints::forProvider(provider).tokenURL, form, provider, std::nullopt);
}

OAuthTokens TokenEndpoint::request(const std::string& tokenURL, const std::map<std::string, std::string>& form,
                                   ProviderKind provider,
                                   const std::optional<std::string>& previousRefreshToken) const {
  HttpRequest request{
      .method = "POST",
      .url = tokenURL,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = formEncoded(form),
      .idleTimeoutSeconds = kRequestIdleTimeoutSeconds,
      // The form holds the client secret and a refresh token or code and verifier: a redirect is
      // never followed with it, whatever its target.
      .followRedirects = false,
      .deadlineSeconds = kRequestDeadlineSeconds,
  };
  HttpResponse response;
  try {
    response = transport_->send(request);
  } catch (const TransportError&) {
    // Transport errors that have a CloudError counterpart are thrown as that; the bare throw
    // passes the others on unchanged. current_exception refers to the caught error only inside
    // this handler.
    if (auto cloud = asCloudError(std::current_exception())) throw *cloud;
    throw;
  }

  const int status = response.status;
  const bool success = status >= 200 && status <= 299;
  const auto reply = decodeTokenResponse(response.body);
  // Checked before the status, so a 200 reply that carries an "error" member still counts as a
  // failure, even if it also holds a token.
  if (reply && reply->error) {
    if (*reply->error == "invalid_grant" && previousRefreshToken) {
      throw CloudError::reauthenticationRequired(provider);
    }
    throw CloudError::authorizationFailed(reply->errorDescription.value_or(*reply->error));
  }
  if (success && reply && reply->accessToken) {
    OAuthTokens tokens{.accessToken = *reply->accessToken};
    // A service that rotates refresh tokens sends a new one, which must replace the old; otherwise
    // the one just used stays valid for the caller to store. After a code exchange without one,
    // the field stays empty.
    tokens.refreshToken = reply->refreshToken ? reply->refreshToken : previousRefreshToken;
    // The lifetime is relative, so it is turned into a point in time as the reply is handled: 3600
    // means one hour from now. Without a lifetime expiresAt stays absent.
    if (reply->expiresIn) tokens.expiresAt = clock_->now().addingSeconds(*reply->expiresIn);
    return tokens;
  }
  // Reached by a non-2xx status without a decoded "error", and by a 2xx reply that did not decode
  // or lacks "access_token".
  std::string message = "Token endpoint returned " + std::to_string(status) + ". ";
  // A 2xx body holds the tokens even when it does not decode: it never goes into an error text, which
  // can reach users, logs and upload records on disk.
  if (success) {
    message += "The reply held no usable access token.";
  } else {
    // A body that is not valid UTF-8 adds nothing, leaving just the status sentence.
    message += utf8Prefix(response.body, kQuotedBodyCharacters);
  }
  throw CloudError::authorizationFailed(message);
}

}  // namespace qm
