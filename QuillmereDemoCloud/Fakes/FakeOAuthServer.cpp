/*
 * Answers OAuth token requests for three service flavours from in-memory tables of clients, codes
 * and tokens. A request arrives through one of the routes set up in the constructor. Its form is
 * decoded and logged, an injected status fault may end it there, and otherwise the form is checked
 * against the tables and tokens are issued or an error is returned. Tests fill and inspect the
 * same tables from other threads, so mutex_ guards them. Clients must be registered, and codes or
 * refresh tokens added, before a request that relies on them.
 */
#include "QuillmereDemoCloud/Fakes/FakeOAuthServer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "QuillmereDemoCloud/Fakes/ServeBytes.h"

namespace qm::testing {
namespace {

// Returns -1 for a character that is not a hex digit, which formDecoded uses to tell a real escape
// from a stray percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value after the form has been split, so an escaped "&" or "=" cannot act as a
// separator. "a%2Bb+c" becomes "a+b c". An incomplete or malformed escape such as "%4" or "%zz" is
// kept literally.
std::string formDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      // Skips the two digits; the loop's own increment then steps past the percent sign's place.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

FakeOAuthServer::FakeOAuthServer() {
  const auto route = [this](const std::string& path, Flavor flavor) {
    // The handler outlives the constructor, so it captures flavor by value and not the enclosing
    // lambda's locals by reference.
    http_.route("POST", path, [this, flavor](const httplib::Request& request, httplib::Response& response) {
      handleToken(flavor, request, response);
    });
  };
  route("/token", Flavor::google);
  route("/oauth2/token", Flavor::dropbox);
  route("/common/oauth2/v2.0/token", Flavor::microsoft);
}

// The listener has to stop before the members go: http_ is declared first and so destroyed last,
// and a running handler would otherwise use a destroyed mutex_ or token table.
FakeOAuthServer::~FakeOAuthServer() { http_.stop(); }

nlohmann::json FakeOAuthServer::endpointOverrides() const {
  const std::string base = baseURL();
  return {{"googleAccounts", base}, {"googleOAuth", base},    {"dropboxWeb", base},
          {"dropboxAPI", base},     {"microsoftLogin", base}};
}

void FakeOAuthServer::registerClient(const std::string& clientID, const std::optional<std::string>& clientSecret) {
  std::lock_guard lock(mutex_);
  clients_[clientID] = clientSecret;
}

void FakeOAuthServer::addAuthorizationCode(const std::string& code, AuthorizationGrant grant) {
  std::lock_guard lock(mutex_);
  codes_[code] = std::move(grant);
}

void FakeOAuthServer::addRefreshToken(const std::string& refreshToken, const std::string& clientID) {
  std::lock_guard lock(mutex_);
  refreshTokens_[refreshToken] = clientID;
}

// Affects only tokens issued afterwards, since the expiry of each is fixed in issue().
void FakeOAuthServer::setAccessTokenLifetime(std::optional<int> seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}

// Expiry is tested on lookup and expired entries stay in the table. The comparison is strict, so a
// lifetime of 0 gives a token that is already invalid.
bool FakeOAuthServer::isValidAccessToken(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = accessTokens_.find(token);
  return it != accessTokens_.end() && std::chrono::steady_clock::now() < it->second;
}

// Refresh tokens are untouched, so a client can still recover by refreshing.
void FakeOAuthServer::retireAccessTokens() {
  std::lock_guard lock(mutex_);
  accessTokens_.clear();
}

bool FakeOAuthServer::isValidRefreshToken(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return refreshTokens_.contains(token);
}

std::vector<FakeOAuthServer::TokenRequest> FakeOAuthServer::tokenRequests() const {
  std::lock_guard lock(mutex_);
  return tokenRequests_;
}

std::size_t FakeOAuthServer::tokenRequestCount() const {
  std::lock_guard lock(mutex_);
  return tokenRequests_.size();
}

// The 32-byte digest encodes to 44 Base64 characters plus a terminating NUL, which fits the
// 64-byte buffer. Replacing "+" and "/" and dropping the single "=" leaves the 43-character
// URL-safe form.
std::string FakeOAuthServer::s256Challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char encoded[64] = {};
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  std::string text(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::map<std::string, std::string> FakeOAuthServer::parseForm(const std::string& text) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  // The last pair ends at text.size(), which moves start one past it and ends the loop. Empty
  // pairs, as in "a=1&&b=2", are skipped, and a key without "=" gets an empty value.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view pair(text.data() + start, end - start);
    if (!pair.empty()) {
      const auto equals = pair.find('=');
      const std::string key = formDecoded(pair.substr(0, equals));
      const std::string value = equals == std::string_view::npos ? "" : formDecoded(pair.substr(equals + 1));
      form.emplace(key, value);  // the first of repeated keys wins
    }
    start = end + 1;
  }
  return form;
}

void FakeOAuthServer::handleToken(Flavor flavor, const httplib::Request& request, httplib::Response& response) {
  const std::string contentType = request.get_header_value("Content-Type");
  std::map<std::string, std::string> form;
  if (contentType.rfind("application/x-www-form-urlencoded", 0) == 0) form = parseForm(request.body);
  const auto query = request.target.find('?');
  // merge() keeps keys that are already present, so a body field wins over the same field in the
  // query.
  if (query != std::string::npos) form.merge(parseForm(request.target.substr(query + 1)));

  {
    // Logged before faults are applied, so tokenRequestCount() includes requests that a fault
    // answers. The lock must end with this block because tokenReply() takes the same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    tokenRequests_.push_back(TokenRequest{request.path, contentType, form});
  }
  const std::optional<Fault> fault = faults_.take(request, request.path);
  response.set_header("Cache-Control", "no-store");
  response.set_header("Pragma", "no-cache");
  // A status fault returns before tokenReply(), so no code is spent and no token is issued. Other
  // faults are applied while the finished reply is sent, after the tables have already changed.
  if (fault && fault->kind == Fault::Kind::status) {
    response.status = fault->status;
    for (const auto& [name, value] : fault->headers) response.set_header(name, value);
    response.set_content(fault->body, "application/json");
    return;
  }
  const Reply reply = tokenReply(flavor, form);
  const std::string body = reply.body.dump();
  serveBytes(request, response, ByteSource::of(body),
             BodyOptions{.status = reply.status, .contentType = "application/json"}, fault);
}

FakeOAuthServer::Reply FakeOAuthServer::error(int status, const std::string& code, const std::string& description) {
  return Reply{status, {{"error", code}, {"error_description", description}}};
}

FakeOAuthServer::Reply FakeOAuthServer::tokenReply(Flavor flavor, const std::map<std::string, std::string>& form) {
  const auto field = [&](const std::string& key) -> std::optional<std::string> {
    const auto it = form.find(key);
    if (it == form.end()) return std::nullopt;
    return it->second;
  };
  const auto grantType = field("grant_type");
  const auto clientID = field("client_id");
  if (!grantType || !clientID) return error(400, "invalid_request", "Missing grant_type or client_id.");

  std::lock_guard lock(mutex_);
  const auto client = clients_.find(*clientID);
  if (client == clients_.end()) return error(401, "invalid_client", "The OAuth client was not found.");
  // A client registered without a secret skips this check. For one with a secret, a missing field
  // compares unequal just like a wrong one.
  if (client->second && field("client_secret") != client->second) {
    return error(401, "invalid_client", "Unauthorized client credentials.");
  }

  if (*grantType == "authorization_code") {
    const auto code = field("code");
    const auto found = code ? codes_.find(*code) : codes_.end();
    if (found == codes_.end()) return error(400, "invalid_grant", "code doesn't exist or has expired");
    // Copied because the erase on the next line destroys the stored grant.
    const AuthorizationGrant grant = found->second;
    codes_.erase(found);  // one use only, whatever the outcome
    if (grant.clientID != *clientID) return error(400, "invalid_grant", "The code was issued to another client.");
    // A missing redirect_uri is an empty optional, which differs from every string, so it is
    // refused too.
    if (field("redirect_uri") != grant.redirectURI) return error(400, "invalid_grant", "redirect_uri mismatch");
    if (!grant.codeChallenge.empty()) {
      const auto verifier = field("code_verifier");
      if (!verifier) return error(400, "invalid_request", "Missing code_verifier.");
      // Any method other than "plain" is treated as S256.
      const std::string expected = grant.codeChallengeMethod == "plain" ? *verifier : s256Challenge(*verifier);
      if (expected != grant.codeChallenge) return error(400, "invalid_grant", "code_verifier mismatch");
    }
    return issue(flavor, *clientID, grant.scope, true);
  }
  if (*grantType == "refresh_token") {
    const auto token = field("refresh_token");
    const auto found = token ? refreshTokens_.find(*token) : refreshTokens_.end();
    if (found == refreshTokens_.end() || found->second != *clientID) {
      return error(400, "invalid_grant", "Token has been expired or revoked.");
    }
    // Rotation erases the spent token before issue() stores its successor, so a second use gets
    // invalid_grant. For the other flavours the token stays valid and the reply names no new one.
    // The scope echoed is the one asked for now, or none.
    if (flavor == Flavor::microsoft) {
      refreshTokens_.erase(found);
      return issue(flavor, *clientID, field("scope").value_or(""), true);
    }
    return issue(flavor, *clientID, field("scope").value_or(""), false);
  }
  return error(400, "unsupported_grant_type", "Unsupported grant_type.");
}

// Called with mutex_ held.
FakeOAuthServer::Reply FakeOAuthServer::issue(Flavor flavor, const std::string& clientID, const std::string& scope,
                                              bool withRefreshToken) {
  // One serial names both tokens of a reply, so the first sign-in yields "fake-access-1" and
  // "fake-refresh-1".
  const std::string serial = std::to_string(++serial_);
  const std::string accessToken = "fake-access-" + serial;
  // Without a lifetime the expiry is the clock's maximum, so the token lasts until it is retired,
  // and the reply leaves out expires_in.
  const auto expiry = lifetime_ ? std::chrono::steady_clock::now() + std::chrono::seconds(*lifetime_)
                                : std::chrono::steady_clock::time_point::max();
  accessTokens_[accessToken] = expiry;
  nlohmann::json body{{"access_token", accessToken}, {"token_type", flavor == Flavor::dropbox ? "bearer" : "Bearer"}};
  if (lifetime_) body["expires_in"] = *lifetime_;
  if (!scope.empty()) body["scope"] = scope;
  if (withRefreshToken) {
    const std::string refreshToken = "fake-refresh-" + serial;
    refreshTokens_[refreshToken] = clientID;
    body["refresh_token"] = refreshToken;
  }
  return Reply{200, std::move(body)};
}

}  // namespace qm::testing
