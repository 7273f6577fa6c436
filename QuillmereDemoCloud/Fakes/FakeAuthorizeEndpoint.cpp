#include "QuillmereDemoCloud/Fakes/FakeAuthorizeEndpoint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace qm::testing {
namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

bool isPkceChallenge(const std::string& challenge) {
  return challenge.size() == 43 && std::all_of(challenge.begin(), challenge.end(), [](char c) {
           return isUnreserved(c) && c != '.' && c != '~';
         });
}

std::string freshCode() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string code = "fake-code-";
  for (const auto b : bytes) {
    code += kHex[b >> 4];
    code += kHex[b & 15];
  }
  return code;
}

}  // namespace

FakeAuthorizeEndpoint::FakeAuthorizeEndpoint(FakeOAuthServer& server, std::string redirectURI)
    : server_(server), redirectURI_(std::move(redirectURI)) {
  for (const char* path : {"/o/oauth2/v2/auth", "/oauth2/authorize", "/common/oauth2/v2.0/authorize"}) {
    server_.http().route("GET", path, [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    });
  }
}

void FakeAuthorizeEndpoint::registerClient(const std::string& clientID, const std::string& scope) {
  std::lock_guard lock(mutex_);
  scopes_[clientID] = scope;
}

void FakeAuthorizeEndpoint::setRefusal(std::optional<std::string> error, std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
  refusalDescription_ = std::move(description);
}

void FakeAuthorizeEndpoint::setRewrite(Rewrite rewrite) {
  std::lock_guard lock(mutex_);
  rewrite_ = std::move(rewrite);
}

std::vector<std::map<std::string, std::string>> FakeAuthorizeEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeAuthorizeEndpoint::issuedCodes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

void FakeAuthorizeEndpoint::handle(const httplib::Request& request, httplib::Response& response) {
  const auto question = request.target.find('?');
  const auto query =
      FakeOAuthServer::parseForm(question == std::string::npos ? "" : request.target.substr(question + 1));
  const auto field = [&](const char* name) {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };

  std::unique_lock lock(mutex_);
  requests_.push_back(query);
  const auto client = scopes_.find(field("client_id"));
  if (client == scopes_.end() || field("redirect_uri") != redirectURI_) {
    // Never redirect to a URI that is not registered for the client.
    response.status = 400;
    response.set_content("<html><body>Error 400: invalid_request</body></html>", "text/html");
    return;
  }
  QueryItems redirect;
  if (field("response_type") != "code" || field("code_challenge_method") != "S256" ||
      !isPkceChallenge(field("code_challenge")) || field("state").empty() || field("scope") != client->second ||
      query.contains("client_secret")) {
    redirect = {{"error", "invalid_request"}, {"error_description", "Bad authorization request."}};
  } else if (refusal_) {
    redirect = {{"error", *refusal_}};
    if (refusalDescription_) redirect.emplace_back("error_description", *refusalDescription_);
  } else {
    const std::string code = freshCode();
    codes_.push_back(code);
    server_.addAuthorizationCode(code, FakeOAuthServer::AuthorizationGrant{
                                           .clientID = client->first,
                                           .redirectURI = redirectURI_,
                                           .codeChallenge = field("code_challenge"),
                                           .codeChallengeMethod = "S256",
                                           .scope = client->second,
                                       });
    redirect = {{"code", code}};
  }
  redirect.emplace_back("state", field("state"));
  if (rewrite_) rewrite_(redirect);
  lock.unlock();

  std::string location = redirectURI_;
  char separator = '?';
  for (const auto& [name, value] : redirect) {
    location += separator;
    location += encoded(name);
    if (value) location += "=" + encoded(*value);
    separator = '&';
  }
  response.set_redirect(location, 302);
}

}  // namespace qm::testing
