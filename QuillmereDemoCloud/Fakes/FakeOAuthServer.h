#pragma once

// A fake OAuth 2.0 authorization server on 127.0.0.1: the token endpoints of the three services
// (RFC 6749 with PKCE, RFC 7636), for end-to-end tests through the real HTTP transport.
//
// Token endpoint paths, one server for all three services:
//   Google     POST /token                        (token_type "Bearer"; no new refresh token on refresh)
//   Dropbox    POST /oauth2/token                 (token_type "bearer"; no new refresh token on refresh)
//   Microsoft  POST /common/oauth2/v2.0/token     (refresh tokens rotate: each refresh issues a new one
//                                                  and retires the one spent)
// The form may come in the body (application/x-www-form-urlencoded) or, as Dropbox also accepts, in
// the query string. Errors are JSON {"error", "error_description"}: 400, and 401 for invalid_client.
// Replies carry "Cache-Control: no-store" and "Pragma: no-cache".
//
// Extending it: add routes (an authorize endpoint, ...) through http() before start(); hand out codes
// that the token endpoint will accept with addAuthorizationCode().

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"
#include "QuillmereDemoCloud/Fakes/FaultPlan.h"

namespace qm::testing {

class FakeOAuthServer {
 public:
  // What an authorization code was issued for; the code exchange must match it.
  struct AuthorizationGrant {
    std::string clientID;
    std::string redirectURI;
    std::string codeChallenge;                   // empty: the request carried no PKCE challenge
    std::string codeChallengeMethod = "S256";   // "S256" or "plain"
    std::string scope;
  };

  // Faults of the token endpoints; `match.route` is the endpoint's path ("/token", ...). A status
  // fault's body is sent as JSON.
  using Fault = qm::testing::Fault;

  // One token request as received: which endpoint and the decoded form.
  struct TokenRequest {
    std::string path;
    std::string contentType;
    std::map<std::string, std::string> form;
  };

  FakeOAuthServer();
  ~FakeOAuthServer();
  FakeOAuthServer(const FakeOAuthServer&) = delete;
  FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;

  // Add further routes here before start().
  FakeHttpServer& http() { return http_; }
  void start() { http_.start(); }
  void stop() { http_.stop(); }
  std::string baseURL() const { return http_.baseURL(); }

  // The "QMServiceEndpoints" entries that point the three OAuth servers (authorize and token hosts)
  // at this server.
  nlohmann::json endpointOverrides() const;

  // A registered client. With a secret, every token request must carry it.
  void registerClient(const std::string& clientID, const std::optional<std::string>& clientSecret = std::nullopt);
  void addAuthorizationCode(const std::string& code, AuthorizationGrant grant);
  // A refresh token as if a sign-in had issued it to `clientID`.
  void addRefreshToken(const std::string& refreshToken, const std::string& clientID);
  // "expires_in" of new access tokens; nothing leaves it out.
  void setAccessTokenLifetime(std::optional<int> seconds);
  void injectFault(Fault fault) { faults_.add(std::move(fault)); }
  // Serves a Dropbox token request that arrived on another listener: the Dropbox API host carries
  // the token endpoint beside its RPC routes (see FakeDropbox::useTokenService).
  void serveDropboxToken(const httplib::Request& request, httplib::Response& response) {
    handleToken(Flavor::dropbox, request, response);
  }

  // True for an access token this server issued and has not retired or seen expire.
  bool isValidAccessToken(const std::string& token) const;
  // Retires every access token issued so far (a resource server then answers 401).
  void retireAccessTokens();
  bool isValidRefreshToken(const std::string& token) const;

  std::vector<TokenRequest> tokenRequests() const;
  std::size_t tokenRequestCount() const;

  // RFC 7636 S256: BASE64URL-NOPAD(SHA-256(verifier)).
  static std::string s256Challenge(const std::string& verifier);
  static std::map<std::string, std::string> parseForm(const std::string& text);

 private:
  enum class Flavor { google, dropbox, microsoft };
  struct Reply {
    int status;
    nlohmann::json body;
  };

  void handleToken(Flavor flavor, const httplib::Request& request, httplib::Response& response);
  Reply tokenReply(Flavor flavor, const std::map<std::string, std::string>& form);
  Reply issue(Flavor flavor, const std::string& clientID, const std::string& scope, bool withRefreshToken);
  static Reply error(int status, const std::string& code, const std::string& description);

  FakeHttpServer http_;

  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> clients_;
  std::map<std::string, AuthorizationGrant> codes_;
  std::map<std::string, std::string> refreshTokens_;  // token -> client id
  std::map<std::string, std::chrono::steady_clock::time_point> accessTokens_;
  std::optional<int> lifetime_ = 3600;
  std::vector<TokenRequest> tokenRequests_;
  std::uint64_t serial_ = 0;
  FaultPlan faults_;
};

}  // namespace qm::testing
