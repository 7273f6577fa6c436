// Sign-in end to end: the flow opens the stand-in browser on the fake authorize page, which sends it
// back to the loopback listener on the fixed redirect port; the code is exchanged through the real
// HTTP transport at the fake token endpoint. Every test here listens on port 53682, so ctest runs
// them one at a time.

#include "QuillmereKit/Auth/OAuthFlow.h"

#include <gtest/gtest.h>

#include "Platform/Task.h"
#include "Platform/Uuid.h"
#include "QuillmereDemoCloud/Fakes/FakeAuthorizeEndpoint.h"
#include "QuillmereDemoCloud/Fakes/FakeOAuthServer.h"
#include "QuillmereDemoCloud/Fakes/StandInBrowser.h"
#include "QuillmereKit/Auth/LoopbackRedirectServer.h"
#include "QuillmereKit/Auth/OAuthClientRegistry.h"
#include "QuillmereKit/Model/CloudError.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using testing::FakeAuthorizeEndpoint;
using testing::FakeOAuthServer;
using testing::StandInBrowser;

// The same ids go to the token server, the authorize page and the info dictionary, so all three
// must use these constants.
constexpr const char* kGoogleID = "google-client.apps.example";
constexpr const char* kGoogleSecret = "google-secret";
constexpr const char* kDropboxKey = "dropbox-app-key";
constexpr const char* kMicrosoftID = "microsoft-client-id";

// The heading tags match the listener's page, which tells the two outcomes apart by title alone,
// as the message is the same in both.
const std::string kSignedInTitle = "<h1>You're signed in</h1>";
const std::string kNotCompletedTitle = "<h1>Sign-in was not completed</h1>";

std::string lowercased(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// True when the redirect port can be listened on again.
bool redirectPortIsFree() {
  try {
    // The probe lives only inside the try block, so the port is released again before the caller
    // goes on.
    LoopbackRedirectServer probe(OAuthClientRegistry::redirectPort, "/callback", "t", "m");
    probe.start();
    return true;
  } catch (const CloudError&) {
    return false;
  }
}

class OAuthFlowSignInTest : public ::testing::Test {
 protected:
  OAuthFlowSignInTest() : authorizePage_(oauth_) {
    oauth_.registerClient(kGoogleID, kGoogleSecret);
    // Dropbox and Microsoft are registered without a secret, so only the code verifier backs their
    // exchange.
    oauth_.registerClient(kDropboxKey);
    oauth_.registerClient(kMicrosoftID);
    authorizePage_.registerClient(kGoogleID, "https://www.googleapis.com/auth/drive.file");
    authorizePage_.registerClient(kDropboxKey,
                                  "account_info.read files.metadata.read files.metadata.write files.content.read "
                                  "files.content.write");
    authorizePage_.registerClient(kMicrosoftID, "offline_access Files.ReadWrite.All User.Read");
    oauth_.start();
    // Set last, once the fake server is running, because QMServiceEndpoints points the flow at
    // that server.
    environment_.emplace(nlohmann::json{{"QMGoogleClientID", kGoogleID},
                                        {"QMGoogleClientSecret", kGoogleSecret},
                                        {"QMDropboxAppKey", kDropboxKey},
                                        {"QMMicrosoftClientID", kMicrosoftID},
                                        {"QMServiceEndpoints", oauth_.endpointOverrides()}});
  }

  OAuthTokens signIn(ProviderKind provider, const OAuthFlow::Options& options = {}) {
    // The flow calls the opener with the finished authorize URL, and the browser takes it from
    // there.
    return OAuthFlow::authorize(provider, [this](const std::string& url) { browser_.open(url); }, options);
  }

  // The sign-in's error, or a test failure when it succeeded.
  CloudError signInError(ProviderKind provider, const OAuthFlow::Options& options = {}) {
    try {
      signIn(provider, options);
    } catch (const CloudError& error) {
      return error;
    }
    // FAIL() cannot be used in a function that returns a value, so the failure is recorded and a
    // placeholder error is returned.
    ADD_FAILURE() << "the sign-in succeeded";
    return CloudError::notFound();
  }

  std::string lastPage() {
    const auto pages = browser_.finish();
    // Without a page the result is empty, so a search for a title fails the test instead of
    // touching an empty list.
    return pages.empty() ? std::string() : pages.back().raw;
  }

  // Must be declared before authorizePage_, whose constructor takes it; members are built in the
  // order of declaration.
  FakeOAuthServer oauth_;
  FakeAuthorizeEndpoint authorizePage_;
  // Optional so that the constructor can fill it late and a test can drop it before installing its
  // own.
  std::optional<testing::ScopedEnvironment> environment_;
  StandInBrowser browser_;
};

TEST_F(OAuthFlowSignInTest, EachServiceSignsInWithAVerifiedCodeExchange) {
  struct Case {
    ProviderKind provider;
    const char* tokenPath;
    std::optional<std::string> secret;
    std::optional<std::string> scope;
  };
  // Only Google sends a secret with the exchange and only Microsoft repeats the scope; nullopt
  // means that the form must not contain the field at all.
  const std::vector<Case> cases = {
      {ProviderKind::googleDrive, "/token", kGoogleSecret, std::nullopt},
      {ProviderKind::dropbox, "/oauth2/token", std::nullopt, std::nullopt},
      {ProviderKind::oneDrive, "/common/oauth2/v2.0/token", std::nullopt,
       "offline_access Files.ReadWrite.All User.Read"},
  };
  // The index ties each sign-in to its entry in the three logs. This holds only while a sign-in
  // makes exactly one authorize request, one code and one token request.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const OAuthTokens tokens = signIn(c.provider);
    EXPECT_TRUE(oauth_.isValidAccessToken(tokens.accessToken));
    // An ASSERT, since the next line dereferences the token.
    ASSERT_TRUE(tokens.refreshToken);
    EXPECT_TRUE(oauth_.isValidRefreshToken(*tokens.refreshToken));
    EXPECT_TRUE(tokens.expiresAt);
    EXPECT_NE(lastPage().find(kSignedInTitle), std::string::npos);

    const auto authorizeRequest = authorizePage_.requests().at(i);
    const auto exchange = oauth_.tokenRequests().at(i);
    EXPECT_EQ(exchange.path, c.tokenPath);
    EXPECT_EQ(exchange.form.at("grant_type"), "authorization_code");
    EXPECT_EQ(exchange.form.at("code"), authorizePage_.issuedCodes().at(i));
    EXPECT_EQ(exchange.form.at("redirect_uri"), "http://127.0.0.1:53682/callback");
    // Hashing the verifier sent with the exchange must give the challenge sent to the authorize
    // page, which proves that both requests belong to one PKCE pair.
    EXPECT_EQ(FakeOAuthServer::s256Challenge(exchange.form.at("code_verifier")),
              authorizeRequest.at("code_challenge"));
    // An absent field maps to nullopt, so a secret sent as an empty string would not pass for one
    // that was left out.
    EXPECT_EQ(exchange.form.contains("client_secret") ? std::optional(exchange.form.at("client_secret")) : std::nullopt,
              c.secret);
    EXPECT_EQ(exchange.form.contains("scope") ? std::optional(exchange.form.at("scope")) : std::nullopt, c.scope);
    EXPECT_TRUE(Uuid::parse(authorizeRequest.at("state")));
  }
  // Three sign-ins, three different verifiers and states.
  const auto requests = authorizePage_.requests();
  EXPECT_NE(requests[0].at("code_challenge"), requests[1].at("code_challenge"));
  EXPECT_NE(requests[0].at("state"), requests[1].at("state"));
  EXPECT_TRUE(redirectPortIsFree());
}

TEST_F(OAuthFlowSignInTest, ACodeExchangedWithoutItsVerifierIsRefusedByTheService) {
  // The redirect carries a code that was issued for another sign-in's challenge.
  oauth_.addAuthorizationCode("stolen-code", {.clientID = kDropboxKey,
                                              .redirectURI = "http://127.0.0.1:53682/callback",
                                              .codeChallenge = PKCE().challenge(),
                                              .codeChallengeMethod = "S256"});
  // The code is the first query item. The state stays untouched, so the flow accepts the redirect
  // and the refusal comes from the token endpoint.
  authorizePage_.setRewrite([](FakeAuthorizeEndpoint::QueryItems& query) { query.front().second = "stolen-code"; });
  const CloudError error = signInError(ProviderKind::dropbox);
  EXPECT_EQ(error.kind(), CloudError::Case::authorizationFailed);
  // The text is the service's own, carried over into the sign-in error.
  EXPECT_EQ(error.message(), "code_verifier mismatch");
}

TEST_F(OAuthFlowSignInTest, RefusedOrForgedRedirectsFailAfterTheBrowserIsAnswered) {
  using Query = FakeAuthorizeEndpoint::QueryItems;
  struct Case {
    const char* name;
    std::optional<std::string> refusal;
    std::optional<std::string> description;
    FakeAuthorizeEndpoint::Rewrite rewrite;
    CloudError expected;
    // A reference, so each row must name a string that outlives the table, as the two title
    // constants do.
    const std::string& page;
  };
  // An error outranks a code in the same redirect. access_denied counts as a cancellation; other
  // errors fail with their description, or with the error code when there is none. The listener
  // picks its page by the error parameter alone, so an unusable code still shows the signed-in
  // title although the sign-in then fails.
  const std::vector<Case> cases = {
      {"declined, with a code too", "access_denied", std::nullopt,
       [](Query& q) { q.emplace_back("code", "some-code"); }, CloudError::authorizationCancelled(),
       kNotCompletedTitle},
      {"other error", "server_error", std::nullopt, nullptr, CloudError::authorizationFailed("server_error"),
       kNotCompletedTitle},
      {"other error with description", "temporarily_unavailable", "Try again later.", nullptr,
       CloudError::authorizationFailed("Try again later."), kNotCompletedTitle},
      {"empty code", std::nullopt, std::nullopt, [](Query& q) { q.front().second = ""; },
       CloudError::authorizationFailed("No authorization code was returned."), kSignedInTitle},
      {"code without value", std::nullopt, std::nullopt, [](Query& q) { q.front().second.reset(); },
       CloudError::authorizationFailed("No authorization code was returned."), kSignedInTitle},
  };
  for (const auto& c : cases) {
    // Both settings are replaced in each round, so nothing from the previous row carries over.
    authorizePage_.setRefusal(c.refusal, c.description);
    authorizePage_.setRewrite(c.rewrite);
    EXPECT_EQ(signInError(ProviderKind::googleDrive), c.expected) << c.name;
    EXPECT_NE(lastPage().find(c.page), std::string::npos) << c.name;
  }
  // None of these redirects may lead to a token request.
  EXPECT_EQ(oauth_.tokenRequestCount(), 0u);
  EXPECT_TRUE(redirectPortIsFree());
}

// Any web page can make the browser request the loopback callback: without this sign-in's state such
// a request neither ends nor fails the sign-in, even when it says the user declined.
TEST_F(OAuthFlowSignInTest, CallbacksWithoutThisSignInsStateAreIgnored) {
  using Query = FakeAuthorizeEndpoint::QueryItems;
  // Returns the first state in the query, or an empty string when there is none or it has no
  // value.
  const auto stateOf = [](const Query& query) {
    for (const auto& [name, value] : query) {
      if (name == "state") return value.value_or("");
    }
    return std::string();
  };
  struct Case {
    const char* name;
    std::optional<std::string> refusal;
    FakeAuthorizeEndpoint::Rewrite rewrite;
  };
  // The state is the last query item, so back() and pop_back() act on it. A random UUID may happen
  // to contain no letters; lowercasing would then change nothing, so that row appends an "x" to
  // make sure the value differs.
  const std::vector<Case> cases = {
      {"another state", std::nullopt, [](Query& q) { q.back().second = Uuid::random().uuidString(); }},
      {"state in lower case", std::nullopt,
       [&](Query& q) { q.back().second = lowercased(stateOf(q)) + (lowercased(stateOf(q)) == stateOf(q) ? "x" : ""); }},
      {"no state", std::nullopt, [](Query& q) { q.pop_back(); }},
      {"declined without state", "access_denied", [](Query& q) { q.pop_back(); }},
      {"declined with another state", "access_denied", [](Query& q) { q.back().second = "forged"; }},
  };
  for (const auto& c : cases) {
    authorizePage_.setRefusal(c.refusal, std::nullopt);
    authorizePage_.setRewrite(c.rewrite);
    // An ignored callback leaves the sign-in waiting, so each row runs into the time limit; 0.3
    // seconds keeps that short and still leaves time for the browser's request.
    EXPECT_EQ(signInError(ProviderKind::googleDrive, {.redirectTimeoutSeconds = 0.3}),
              CloudError::authorizationFailed("Timed out waiting for sign-in."))
        << c.name;
    // The browser is answered even so, with a 400 where an unknown path would get a 404.
    EXPECT_NE(lastPage().find("400 Bad Request"), std::string::npos) << c.name;
  }
  EXPECT_EQ(oauth_.tokenRequestCount(), 0u);
  EXPECT_TRUE(redirectPortIsFree());
}

TEST_F(OAuthFlowSignInTest, TheFirstOfTwoStatesDecides) {
  // The forged value is added behind the real one, so the sign-in succeeds only if the first state
  // is the one compared.
  authorizePage_.setRewrite([](FakeAuthorizeEndpoint::QueryItems& q) { q.emplace_back("state", "forged"); });
  EXPECT_NO_THROW(signIn(ProviderKind::oneDrive));
}

TEST_F(OAuthFlowSignInTest, ABrowserThatNeverReturnsTimesOutCountedFromTheOpenedPage) {
  // Records the requested waits, so the default limit can be checked without sitting through it.
  const auto sleeper = std::make_shared<RecordingSleeper>();
  bool sleptBeforeOpening = false;
  try {
    // The opener notes whether a wait was already requested when it was called, which would mean
    // that the limit started before the page opened.
    OAuthFlow::authorize(
        ProviderKind::dropbox, [&](const std::string&) { sleptBeforeOpening = !sleeper->recorded().empty(); },
        {.sleeper = sleeper});
    FAIL() << "signed in without a browser";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::authorizationFailed("Timed out waiting for sign-in."));
  }
  EXPECT_FALSE(sleptBeforeOpening);
  // The default limit is 300 seconds, requested in a single wait.
  EXPECT_EQ(sleeper->recorded(), std::vector<double>{300});
  EXPECT_TRUE(redirectPortIsFree());

  // The same with a real, short limit.
  const CloudError error = [&] {
    try {
      OAuthFlow::authorize(ProviderKind::dropbox, [](const std::string&) {}, {.redirectTimeoutSeconds = 0.05});
    } catch (const CloudError& e) {
      return e;
    }
    // Reached only if the sign-in succeeds; this error differs from the expected one, so the
    // comparison below fails.
    return CloudError::notFound();
  }();
  EXPECT_EQ(error, CloudError::authorizationFailed("Timed out waiting for sign-in."));
  EXPECT_TRUE(redirectPortIsFree());
}

TEST_F(OAuthFlowSignInTest, CancellingTheSignInEndsTheWaitAndFreesThePort) {
  // Atomic because the task sets it while the test's thread polls it.
  std::atomic<bool> opened = false;
  auto task = runTask([&] {
    return OAuthFlow::authorize(ProviderKind::googleDrive, [&](const std::string&) { opened = true; });
  });
  while (!opened && !task.isDone()) std::this_thread::yield();
  // By now the page has been opened, so the cancellation meets a sign-in that is already
  // listening. The isDone() check above keeps the loop from spinning forever if the flow ends
  // early.
  task.cancel();
  try {
    task.value();
    FAIL() << "the sign-in was not cancelled";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::authorizationCancelled);
  }
  EXPECT_TRUE(redirectPortIsFree());
}

TEST_F(OAuthFlowSignInTest, ATakenRedirectPortFailsBeforeTheBrowserOpens) {
  LoopbackRedirectServer holder(OAuthClientRegistry::redirectPort, "/callback", "t", "m");
  // Takes the port first, so the flow's own listener cannot bind it.
  holder.start();
  bool opened = false;
  try {
    OAuthFlow::authorize(ProviderKind::googleDrive, [&](const std::string&) { opened = true; });
    FAIL() << "signed in on a taken port";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::authorizationFailed);
    // Only the fixed end of the message is compared; the system's error text comes before it.
    EXPECT_NE(error.message().find("Another app may be using port 53682."), std::string::npos);
  }
  EXPECT_FALSE(opened);
}

TEST_F(OAuthFlowSignInTest, AServiceWithoutClientIdFailsBeforeListeningOrOpeningTheBrowser) {
  // The fixture's environment goes first, so that the two do not overlap. The new one has neither
  // a Dropbox key nor endpoint overrides.
  environment_.reset();
  const testing::ScopedEnvironment onlyGoogle(nlohmann::json{{"QMGoogleClientID", kGoogleID}});
  // Holding the port shows that the flow never tried to listen: it would fail differently.
  LoopbackRedirectServer holder(OAuthClientRegistry::redirectPort, "/callback", "t", "m");
  holder.start();
  bool opened = false;
  try {
    OAuthFlow::authorize(ProviderKind::dropbox, [&](const std::string&) { opened = true; });
    FAIL() << "signed in without a client id";
  } catch (const CloudError& error) {
    // An attempt to listen would have given authorizationFailed for the taken port, so
    // notConfigured proves that the client id is checked first.
    EXPECT_EQ(error, CloudError::notConfigured(ProviderKind::dropbox));
  }
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace qm
