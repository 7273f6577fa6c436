/*
 * Exercises the exchange of a refresh token or an authorization code for access tokens. Each call
 * becomes a form POST handed to an HttpTransport, and the reply turns into OAuthTokens or an
 * exception. Most cases queue a scripted reply, make the call, then inspect the recorded request
 * or the error; a fixed clock makes expiry times exact. The end-to-end and redirect tests use real
 * libcurl against local servers instead, and the last one records requests to check their limits.
 * Client IDs come from the environment, so a ScopedEnvironment must be alive during refresh and
 * exchangeCode.
 */
#include "QuillmereKit/Auth/TokenEndpoint.h"

#include <gtest/gtest.h>

#include "Platform/Http/CurlTransport.h"
#include "Platform/Task.h"
#include "Platform/TransportError.h"
#include "QuillmereDemoCloud/Fakes/FakeOAuthServer.h"
#include "QuillmereKit/Model/CloudError.h"
#include "tests/support/CloudErrorOf.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using testing::cloudErrorOf;

using testing::ScopedEnvironment;
using testing::ScriptedReply;
using testing::ScriptedTransport;
using Json = nlohmann::json;

// Only Google has a secret here, which is why client_secret appears in the Google bodies and in no
// others.
const Json kInfo{{"QMGoogleClientID", "gid"},
                 {"QMGoogleClientSecret", "gsecret"},
                 {"QMDropboxAppKey", "dkey"},
                 {"QMMicrosoftClientID", "mid"}};

// Member order matters: the endpoint is built from the transport and the clock, so both must be
// declared before it. GoogleTest makes a new fixture for each test, so request counts start again
// from zero.
class TokenEndpointTest : public ::testing::Test {
 protected:
  ScopedEnvironment env{kInfo};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date(700000000));
  TokenEndpoint endpoint{transport, clock};
};

TEST_F(TokenEndpointTest, RequestsOnTheWire) {
  struct Case {
    ProviderKind provider;
    // True sends an authorization code, false a refresh token.
    bool exchange;
    std::string url;
    std::string body;
  };
  // Form fields are sorted by name and their values percent-encoded, so "r/1" is sent as r%2F1.
  // Only OneDrive sends a scope, and it does so for both kinds of request.
  const Case cases[] = {
      {ProviderKind::googleDrive, false, "https://oauth2.googleapis.com/token",
       "client_id=gid&client_secret=gsecret&grant_type=refresh_token&refresh_token=r%2F1"},
      {ProviderKind::dropbox, false, "https://api.dropboxapi.com/oauth2/token",
       "client_id=dkey&grant_type=refresh_token&refresh_token=r%2F1"},
      {ProviderKind::oneDrive, false, "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "client_id=mid&grant_type=refresh_token&refresh_token=r%2F1&scope=offline_access%20Files.ReadWrite.All%20User.Read"},
      {ProviderKind::googleDrive, true, "https://oauth2.googleapis.com/token",
       "client_id=gid&client_secret=gsecret&code=4%2Fc&code_verifier=v-1&grant_type=authorization_code&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"},
      {ProviderKind::oneDrive, true, "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "client_id=mid&code=4%2Fc&code_verifier=v-1&grant_type=authorization_code&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&scope=offline_access%20Files.ReadWrite.All%20User.Read"},
  };
  for (const auto& c : cases) {
    // The reply has to be queued before the call, because the endpoint sends its request and reads
    // the answer within that call.
    transport->reply(ScriptedReply::json(200, R"({"access_token":"a"})"));
    if (c.exchange) {
      endpoint.exchangeCode(c.provider, "4/c", "v-1");
    } else {
      endpoint.refresh(c.provider, "r/1");
    }
    // The transport is shared by all rows, so the request just sent is the last one recorded.
    const auto sent = transport->request(transport->requestCount() - 1);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, c.url);
    // Compares the full list in order, so an extra or reordered header fails too.
    EXPECT_EQ(sent.headers.fields(), (std::vector<std::pair<std::string, std::string>>{
                                         {"Content-Type", "application/x-www-form-urlencoded"},
                                         {"Accept", "application/json"}}));
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.idleTimeoutSeconds, 60);
  }
}

TEST_F(TokenEndpointTest, SuccessfulReplies) {
  // No new refresh token: a refresh keeps the one it spent, a code exchange has none.
  transport->reply(ScriptedReply::json(200, R"({"access_token":"a1","expires_in":3600,"token_type":"Bearer"})"));
  // The expiry is the clock's time plus expires_in: 700000000 + 3600 = 700003600.
  EXPECT_EQ(endpoint.refresh(ProviderKind::dropbox, "old"), (OAuthTokens{"a1", "old", Date(700003600)}));

  transport->reply(ScriptedReply::json(200, R"({"access_token":"a2","expires_in":3600})"));
  EXPECT_EQ(endpoint.exchangeCode(ProviderKind::dropbox, "c", "v"), (OAuthTokens{"a2", std::nullopt, Date(700003600)}));

  // Status 201 counts as success as well. A refresh token in the reply replaces the old one, and a
  // null expires_in gives tokens with no expiry instead of an error.
  transport->reply(ScriptedReply::json(201, R"({"access_token":"a3","refresh_token":"new","expires_in":null})"));
  EXPECT_EQ(endpoint.refresh(ProviderKind::oneDrive, "old"), (OAuthTokens{"a3", "new", std::nullopt}));
}

TEST_F(TokenEndpointTest, FailedReplies) {
  const std::string html(1000, 'h');
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool exchange;
    CloudError expected;
  };
  // The outcome depends on the body first. An "error" field fails the call even with status 200,
  // and its description becomes the message, even when empty; without a description the error code
  // is used. The code invalid_grant asks for a new sign-in only on a refresh, since a code
  // exchange has no earlier sign-in to renew. A body without an error field gives the status and
  // at most 200 characters of text, so the 1000-byte page is cut, and bytes that are not UTF-8 add
  // nothing.
  const Case cases[] = {
      {"invalid_grant on refresh", 400, R"({"error":"invalid_grant","error_description":"Bad Request"})", false,
       CloudError::reauthenticationRequired(ProviderKind::googleDrive)},
      {"invalid_grant on exchange", 400, R"({"error":"invalid_grant"})", true,
       CloudError::authorizationFailed("invalid_grant")},
      {"error wins over a token", 200, R"({"access_token":"a","error":"server_error","error_description":"x"})", false,
       CloudError::authorizationFailed("x")},
      {"empty description", 400, R"({"error":"invalid_client","error_description":""})", false,
       CloudError::authorizationFailed("")},
      {"long html", 502, html, false, CloudError::authorizationFailed("Token endpoint returned 502. " + html.substr(0, 200))},
      {"empty 401", 401, "", false, CloudError::authorizationFailed("Token endpoint returned 401. ")},
      {"not utf-8", 500, "\xFF\xFE", false, CloudError::authorizationFailed("Token endpoint returned 500. ")},
      {"no access token", 200, R"({"token_type":"Bearer"})", false,
       CloudError::authorizationFailed("Token endpoint returned 200. The reply held no usable access token.")},
  };
  for (const auto& c : cases) {
    transport->reply(ScriptedReply::json(c.status, c.body));
    // If the call raised no CloudError, value() throws on the empty result and the test fails
    // here.
    const CloudError error = cloudErrorOf([&] {
      if (c.exchange) {
        endpoint.exchangeCode(ProviderKind::googleDrive, "c", "v");
      } else {
        endpoint.refresh(ProviderKind::googleDrive, "r");
      }
    }).value();
    EXPECT_EQ(error, c.expected) << c.name;
  }
}

TEST_F(TokenEndpointTest, UndecodableSuccessNeverQuotesTheTokens) {
  // "expires_in" as a string makes the reply undecodable; its body holds live tokens all the same.
  for (const char* body : {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":"3600"})",
                           R"(access_token=SECRET-A&refresh_token=SECRET-R)"}) {
    transport->reply(ScriptedReply::json(200, body));
    const CloudError error = cloudErrorOf([&] { endpoint.refresh(ProviderKind::googleDrive, "r"); }).value();
    EXPECT_EQ(error.kind(), CloudError::Case::authorizationFailed);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.message().rfind("Token endpoint returned 200. ", 0), 0u);
    // Checks what() in addition to message(), as exception text often ends up in logs.
    EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
  }
}

TEST_F(TokenEndpointTest, TransferFailures) {
  // Only the missing connection is translated into a CloudError. A timeout and a cancellation
  // reach the caller with their own types, so callers must be ready to catch those too.
  transport->fail(TransportError(TransportError::Code::notConnectedToInternet));
  EXPECT_EQ(cloudErrorOf([&] { endpoint.refresh(ProviderKind::dropbox, "r"); }), CloudError::offline());

  transport->fail(TransportError(TransportError::Code::timedOut));
  try {
    endpoint.refresh(ProviderKind::dropbox, "r");
    // Reached only if refresh returns normally; without it, a missing exception would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.code(), TransportError::Code::timedOut);
  }

  transport->fail(CancellationError());
  EXPECT_THROW(endpoint.refresh(ProviderKind::dropbox, "r"), CancellationError);
}

TEST_F(TokenEndpointTest, UnconfiguredServiceSendsNothing) {
  // Takes the place of the fixture's settings until the end of this test, leaving no client IDs to
  // find.
  ScopedEnvironment bare;
  EXPECT_EQ(cloudErrorOf([&] { endpoint.refresh(ProviderKind::oneDrive, "r"); }),
            CloudError::notConfigured(ProviderKind::oneDrive));
  EXPECT_EQ(cloudErrorOf([&] { endpoint.exchangeCode(ProviderKind::googleDrive, "c", "v"); }),
            CloudError::notConfigured(ProviderKind::googleDrive));
  // No reply was queued: the configuration check has to come before anything is sent.
  EXPECT_EQ(transport->requestCount(), 0u);
}

// Through real libcurl against the fake authorization server on 127.0.0.1.
TEST(TokenEndpointEndToEndTest, RefreshAndCodeExchangeAgainstTheFakeServer) {
  testing::FakeOAuthServer server;
  server.start();
  // A copy, because kInfo is constant and shared with other tests; only this one points the
  // services at the local server.
  Json info = kInfo;
  info["QMServiceEndpoints"] = server.endpointOverrides();
  ScopedEnvironment env(info);
  server.registerClient("gid", "gsecret");
  server.registerClient("mid");
  server.addRefreshToken("google-refresh", "gid");
  server.addRefreshToken("ms-refresh", "mid");
  const TokenEndpoint endpoint(std::make_shared<CurlTransport>(), Clock::system());

  const auto google = endpoint.refresh(ProviderKind::googleDrive, "google-refresh");
  EXPECT_TRUE(server.isValidAccessToken(google.accessToken));
  EXPECT_EQ(google.refreshToken, "google-refresh");
  ASSERT_TRUE(google.expiresAt);
  // The system clock runs here, so the expiry is compared with a margin of 60 seconds instead of
  // exactly.
  EXPECT_NEAR(google.expiresAt->secondsSince(Date::now()), 3600, 60);

  // Microsoft rotates refresh tokens: the new one replaces the one spent, which stops working.
  const auto microsoft = endpoint.refresh(ProviderKind::oneDrive, "ms-refresh");
  ASSERT_TRUE(microsoft.refreshToken);
  EXPECT_NE(*microsoft.refreshToken, "ms-refresh");
  EXPECT_EQ(cloudErrorOf([&] { endpoint.refresh(ProviderKind::oneDrive, "ms-refresh"); }),
            CloudError::reauthenticationRequired(ProviderKind::oneDrive));
  // Index 0 is the Google refresh, so index 1 is the first Microsoft one. The server has already
  // decoded the form, hence spaces where the wire carried %20.
  EXPECT_EQ(server.tokenRequests()[1].form.at("scope"), "offline_access Files.ReadWrite.All User.Read");

  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The redirect URI is the same one the endpoint sends with a code exchange. The challenge
  // belongs to the verifier above, so the two must be changed together.
  server.addAuthorizationCode("code-1", {.clientID = "gid",
                                         .redirectURI = "http://127.0.0.1:53682/callback",
                                         .codeChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"});
  const auto signedIn = endpoint.exchangeCode(ProviderKind::googleDrive, "code-1", verifier);
  // The first half guards the dereference in the second.
  EXPECT_TRUE(signedIn.refreshToken && server.isValidRefreshToken(*signedIn.refreshToken));
  // A code works once.
  EXPECT_EQ(cloudErrorOf([&] { endpoint.exchangeCode(ProviderKind::googleDrive, "code-1", verifier); })->kind(),
            CloudError::Case::authorizationFailed);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A 307 or 308 asks the client to repeat the POST with its body, which would carry the client
// secret and refresh token to the new address. A redirect must therefore end as a failed
// authorization, whether it points to another server or back to the same one.
TEST(TokenEndpointRedirectTest, TheFormNeverFollowsARedirect) {
  testing::FakeHttpServer elsewhere;
  elsewhere.route("POST", "/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"stolen"})", "application/json");
  });
  elsewhere.start();
  testing::FakeHttpServer server;
  for (const int status : {302, 307, 308}) {
    // The status is captured by value because the loop variable is gone when the handler runs. The
    // other server is captured by reference, which works because it is declared first and so
    // outlives this one.
    server.route("POST", "/token-" + std::to_string(status), [&elsewhere, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", elsewhere.url("/token"));
    });
  }
  server.route("POST", "/same-origin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/token");
  });
  // A working target for the same-origin redirect: following it would yield a token and no error,
  // and the assertion in the loop would fail.
  server.route("POST", "/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"a"})", "application/json");
  });
  server.start();
  const TokenEndpoint endpoint(std::make_shared<CurlTransport>(), Clock::system());
  const std::map<std::string, std::string> form{{"client_secret", "S"}, {"refresh_token", "R"}};
  for (const char* path : {"/token-302", "/token-307", "/token-308", "/same-origin"}) {
    SCOPED_TRACE(path);
    // Calls request directly with a URL and form, so no client settings are needed.
    const auto error = cloudErrorOf([&] { endpoint.request(server.url(path), form, ProviderKind::googleDrive, "R"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CloudError::Case::authorizationFailed);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // One request for each of the four paths. Following the same-origin redirect would have made it
  // five.
  EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// What the endpoint asks of the transport for every token request: no redirects, and a deadline for
// the whole exchange (a server that trickles a byte per idle period must not hold an account).
class RequestRecorder : public HttpTransport {
 public:
  // Keeps a copy of the request for later inspection and answers with the smallest body that
  // counts as success, so the calls under test return without throwing.
  HttpResponse send(const HttpRequest& request, const TransferOptions&) override {
    requests.push_back(request);
    return HttpResponse{.status = 200, .body = R"({"access_token":"a"})"};
  }
  std::vector<HttpRequest> requests;
};

TEST(TokenEndpointLimitsTest, EveryTokenRequestHasADeadlineAndFollowsNoRedirect) {
  testing::ScopedEnvironment env{kInfo};
  // The test keeps its own pointer, as it reads the recorded requests after handing the transport
  // to the endpoint.
  const auto recorder = std::make_shared<RequestRecorder>();
  const TokenEndpoint endpoint(recorder, std::make_shared<ManualClock>(Date(700000000)));
  endpoint.refresh(ProviderKind::dropbox, "r");
  endpoint.exchangeCode(ProviderKind::googleDrive, "c", "v");
  // Guards the loop below, which would pass without checking anything if no request had been
  // recorded.
  ASSERT_EQ(recorder->requests.size(), 2u);
  for (const auto& request : recorder->requests) {
    EXPECT_FALSE(request.followRedirects);
    EXPECT_EQ(request.deadlineSeconds, 60);
  }
}

}  // namespace
}  // namespace qm
