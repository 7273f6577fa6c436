#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "Platform/FileIO.h"
#include "Platform/Http/CurlTransport.h"
#include "Platform/Task.h"
#include "Platform/TransportError.h"
#include "QuillmereDemoCloud/Fakes/FakeOAuthServer.h"
#include "tests/support/CloudErrorOf.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TempDir.h"

namespace qm {

// A wire type for the decoding tests.
struct FileRecord {
  std::string id;
  std::optional<std::string> name;
};

template <>
struct JsonCoder<FileRecord> {
  static FileRecord decode(const JsonReader& r) {
    return {r.required<std::string>("id"), r.optional<std::string>("name")};
  }
};

namespace {

using testing::cloudErrorOf;

using testing::ScopedEnvironment;
using testing::ScriptedReply;
using testing::ScriptedTransport;
using testing::SentRequest;
using testing::TempDir;
using Json = nlohmann::json;

const Uuid kAccount = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const std::string kURL = "https://www.googleapis.com/drive/v3/files";

// Google Drive's mapping in small: a 403 whose reason is a rate limit means "slow down".
CloudError mapGoogleError(std::int64_t status, const std::string& body) {
  if (status == 403 && body.find("userRateLimitExceeded") != std::string::npos) return CloudError::rateLimited();
  return CloudError::http(static_cast<int>(status), body);
}

HttpRequest get(std::string url);

class AuthorizedHTTPClientTest : public ::testing::Test {
 protected:
  AuthorizedHTTPClientTest() {
    tokenTransport->setHandler([this](const SentRequest&) {
      return ScriptedReply::json(200, R"({"access_token":"new-)" + std::to_string(++refreshes) +
                                          R"(","expires_in":3600})");
    });
  }

  AuthorizedHTTPClient client(OAuthTokens initial = {"t0", "r0", std::nullopt}) {
    auto tokens = std::make_shared<TokenManager>(kAccount, ProviderKind::googleDrive, std::move(initial), false,
                                                 TokenEndpoint(tokenTransport, clock));
    return AuthorizedHTTPClient(tokens, mapGoogleError, transport, sleeper);
  }
  ScopedEnvironment env{Json{{"QMGoogleClientID", "gid"}}};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ScriptedTransport> tokenTransport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::atomic<int> refreshes{0};
};

HttpRequest get(std::string url = kURL) { return HttpRequest{.method = "GET", .url = std::move(url)}; }

ScriptedReply status(int code, std::string body = "") { return {code, {}, std::move(body)}; }
ScriptedReply retryAfter(int code, std::string value, std::string headerName = "Retry-After") {
  return {code, HttpHeaders{{std::move(headerName), std::move(value)}}, ""};
}

TEST_F(AuthorizedHTTPClientTest, ReplySequences) {
  const std::string rateLimit403 = R"({"error":{"code":403,"errors":[{"reason":"userRateLimitExceeded"}]}})";
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<CloudError> error;  // else the last reply's status is returned
    std::vector<double> waits;
    int refreshes;
    bool authorized = true;
  };
  const Case cases[] = {
      {"401 then 200", {status(401), status(200, "ok")}, std::nullopt, {}, 1},
      {"401 twice", {status(401), status(401)}, CloudError::reauthenticationRequired(ProviderKind::googleDrive), {}, 1},
      {"401 without the token", {status(401)}, CloudError::reauthenticationRequired(ProviderKind::googleDrive), {}, 0,
       false},
      {"429 three times", {status(429), status(429), status(429)}, CloudError::rateLimited(), {2, 4}, 0},
      {"503 three times", {status(503), status(503), status(503, "busy")}, CloudError::http(503, "busy"), {2, 4}, 0},
      {"Retry-After 31", {retryAfter(429, "31")}, CloudError::rateLimited(), {}, 0},
      {"Retry-After 31 on 503", {retryAfter(503, "31")}, CloudError::rateLimited(), {}, 0},
      {"Retry-After 30", {retryAfter(503, "30"), status(200)}, std::nullopt, {30}, 0},
      {"Retry-After 1.5, any case", {retryAfter(429, "1.5", "retry-after"), status(200)}, std::nullopt, {1.5}, 0},
      {"Retry-After as HTTP date", {retryAfter(429, "Wed, 21 Oct 2015 07:28:00 GMT"), status(200)}, std::nullopt, {2}, 0},
      {"Retry-After with a space", {retryAfter(429, " 3"), status(200)}, std::nullopt, {2}, 0},
      {"Retry-After negative", {retryAfter(429, "-5"), status(200)}, std::nullopt, {2}, 0},
      {"Retry-After not a number", {retryAfter(429, "nan")}, CloudError::rateLimited(), {}, 0},
      {"403 rate limit three times",
       {status(403, rateLimit403), status(403, rateLimit403), status(403, rateLimit403)},
       CloudError::rateLimited(), {2, 4}, 0},
      {"403 rate limit, Retry-After 3, then 200",
       {{403, HttpHeaders{{"Retry-After", "3"}}, rateLimit403}, status(200)}, std::nullopt, {3}, 0},
      {"403 forbidden is not waited for", {status(403, "forbidden")}, CloudError::http(403, "forbidden"), {}, 0},
      {"401 after two waits still refreshes", {status(429), status(503), status(401), status(200)}, std::nullopt,
       {2, 4}, 1},
      {"waits after the refresh", {status(401), status(429), status(429), status(200)}, std::nullopt, {2, 4}, 1},
      {"204", {status(204)}, std::nullopt, {}, 0},
      {"404 goes to the provider's mapping", {status(404, "missing")}, CloudError::http(404, "missing"), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<ScriptedTransport>();
    sleeper = std::make_shared<RecordingSleeper>();
    refreshes = 0;
    for (const auto& reply : c.replies) transport->reply(reply);
    const auto http = client();

    if (c.error) {
      EXPECT_EQ(cloudErrorOf([&] { http.send(get(), {}, c.authorized); }), *c.error);
    } else {
      const auto reply = http.send(get(), {}, c.authorized);
      EXPECT_EQ(reply.response.status, c.replies.back().status);
      EXPECT_EQ(reply.body, c.replies.back().body);
    }
    EXPECT_EQ(transport->requestCount(), c.replies.size());
    EXPECT_EQ(transport->pendingSteps(), 0u);
    EXPECT_EQ(sleeper->recorded(), c.waits);
    EXPECT_EQ(refreshes, c.refreshes);
    // Each attempt carries the token held at that moment.
    bool refreshed = false;
    for (size_t i = 0; i < transport->requestCount(); ++i) {
      const auto header = transport->request(i).header("Authorization");
      if (!c.authorized) {
        EXPECT_FALSE(header);
        continue;
      }
      EXPECT_EQ(header, refreshed ? "Bearer new-1" : "Bearer t0") << i;
      if (c.replies[i].status == 401) refreshed = true;
    }
  }
}

TEST_F(AuthorizedHTTPClientTest, RequestOnTheWire) {
  HttpRequest request{.method = "PATCH",
                      .url = kURL + "/abc?fields=id",
                      .headers = {{"Authorization", "Bearer stale"}, {"Content-Type", "application/json"}},
                      .idleTimeoutSeconds = 30};
  const HttpRequest original = request;
  transport->reply(200, R"({"id":"abc"})");
  client().send(request, AuthorizedHTTPClient::Body::data(R"({"name":"n"})"));

  const auto sent = transport->request(0);
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.url, kURL + "/abc?fields=id");
  EXPECT_EQ(sent.headers.fields(), (std::vector<std::pair<std::string, std::string>>{
                                       {"Content-Type", "application/json"}, {"Authorization", "Bearer t0"}}));
  EXPECT_EQ(sent.body, R"({"name":"n"})");
  EXPECT_EQ(sent.idleTimeoutSeconds, 30);
  EXPECT_EQ(request.headers.fields(), original.headers.fields());
}

// Counts what a file body's watcher is shown: each attempt from its start, each to its last piece.
class CountingWatcher final : public BodyWatcher {
 public:
  void startsAt(std::int64_t offset) override {
    starts += offset == 0;
    shown.clear();
  }
  void read(std::string_view piece) override { shown += piece; }
  void beforeLastPiece() override { wholeBodies += shown.size() == 100000; }

  int starts = 0;
  int wholeBodies = 0;
  std::string shown;
};

TEST_F(AuthorizedHTTPClientTest, FileBodyIsSentWholeAgainAfterA401AndAfterAWait) {
  TempDir dir;
  const std::string contents(100000, 'x');
  writeFileAtomically(dir / "upload.bin", contents);
  transport->reply(401).reply(429).reply(200);
  const auto watcher = std::make_shared<CountingWatcher>();
  client().send(get(), AuthorizedHTTPClient::Body::file(dir / "upload.bin", watcher));
  ASSERT_EQ(transport->requestCount(), 3u);
  for (const auto& sent : transport->requests()) {
    EXPECT_TRUE(sent.bodyFromFile);
    EXPECT_EQ(sent.body, contents);
  }
  EXPECT_EQ(watcher->starts, 3);
  EXPECT_EQ(watcher->wholeBodies, 3);
}

TEST_F(AuthorizedHTTPClientTest, TokenGoesOnlyToTheServiceApiAndNeverWithLineBreaks) {
  const auto http = client();
  EXPECT_EQ(cloudErrorOf([&] { http.send(get("https://evil.example/drive/v3/files")); })->kind(),
            CloudError::Case::invalidResponse);
  EXPECT_EQ(cloudErrorOf([&] { http.download(get("https://evil.example/f"), "/nonexistent/x", true, {}); })->kind(),
            CloudError::Case::invalidResponse);
  EXPECT_EQ(transport->requestCount(), 0u);

  // A pre-authorised link elsewhere is fine without the token.
  transport->reply(200);
  http.send(get("https://upload.example/session/1"), {}, false);
  EXPECT_FALSE(transport->request(0).header("Authorization"));

  for (const std::string& token : {std::string("t\r\nX-Injected: 1"), std::string("t\n"), std::string("t\0x", 3)}) {
    const auto injected = client({token});
    EXPECT_EQ(cloudErrorOf([&] { injected.send(get()); })->kind(), CloudError::Case::invalidResponse);
  }
  EXPECT_EQ(transport->requestCount(), 1u);
}

TEST_F(AuthorizedHTTPClientTest, TransportFailuresAreClassifiedAndNotRepeated) {
  const auto http = client();
  transport->fail(TransportError(TransportError::Code::cannotFindHost));
  EXPECT_EQ(cloudErrorOf([&] { http.send(get()); }), CloudError::offline());

  transport->fail(TransportError(TransportError::Code::timedOut));
  EXPECT_THROW(http.send(get()), TransportError);
  EXPECT_EQ(transport->requestCount(), 2u);

  transport->reply(0);
  EXPECT_EQ(cloudErrorOf([&] { http.send(get()); }), CloudError::invalidResponse("No HTTP response."));
}

TEST_F(AuthorizedHTTPClientTest, CancellationBeforeAnAttemptAndDuringAWait) {
  const auto http = client();
  {
    std::stop_source stopped;
    stopped.request_stop();
    TaskScope scope(stopped.get_token());
    EXPECT_THROW(http.send(get()), CancellationError);
    EXPECT_THROW(http.download(get(), "/nonexistent/x", true, {}), CancellationError);
  }
  EXPECT_EQ(transport->requestCount(), 0u);

  std::stop_source source;
  transport->reply(status(429), [&](const SentRequest&) { source.request_stop(); });
  TaskScope scope(source.get_token());
  EXPECT_THROW(http.send(get()), CancellationError);
  EXPECT_EQ(transport->requestCount(), 1u);
}

TEST_F(AuthorizedHTTPClientTest, ProgressFollowsTheUploadOrTheDownload) {
  std::vector<double> fractions;
  const auto record = [&](double f) { fractions.push_back(f); };
  transport->reply(200, "reply");
  client().send(get(), AuthorizedHTTPClient::Body::data("abcd"), true, record);
  EXPECT_EQ(fractions, (std::vector<double>{0, 1}));
  EXPECT_FALSE(transport->request(0).body.empty());

  fractions.clear();
  transport->reply(200, "reply");
  client().send(get(), {}, true, record);
  EXPECT_EQ(fractions, (std::vector<double>{0, 1}));
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AuthorizedHTTPClientTest, DownloadReplacesTheDestinationInOneStep) {
  TempDir dir;
  const auto destination = dir / "file.txt";
  writeFileAtomically(destination, "old");
  std::vector<double> fractions;
  transport->reply(401).reply(200, "new contents");
  client().download(get(), destination, true, [&](double f) { fractions.push_back(f); });

  EXPECT_EQ(readFileIfExists(destination), "new contents");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"file.txt"});
  // The transfer's own progress, then the final 1.0 once the file is in place.
  EXPECT_EQ(fractions, (std::vector<double>{0, 1, 1}));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(transport->request(1).header("Authorization"), "Bearer new-1");
}

TEST_F(AuthorizedHTTPClientTest, DownloadFailuresLeaveTheDestinationAndNoTemporaryFile) {
  TempDir dir;
  const auto destination = dir / "file.txt";
  writeFileAtomically(destination, "old");
  std::vector<double> fractions;
  const auto record = [&](double f) { fractions.push_back(f); };

  // An error status: the provider's mapping gets the body; progress is only what the transfer
  // reported, without the final 1.0 of a finished download.
  transport->reply(404, R"({"error":{"code":404}})");
  EXPECT_EQ(cloudErrorOf([&] { client().download(get(), destination, true, record); }),
            CloudError::http(404, R"({"error":{"code":404}})"));
  EXPECT_EQ(fractions, (std::vector<double>{0, 1}));
  // 429 and 503 are not waited for in a download.
  transport->reply(503, "busy");
  EXPECT_EQ(cloudErrorOf([&] { client().download(get(), destination, true, record); }), CloudError::http(503, "busy"));
  EXPECT_TRUE(sleeper->recorded().empty());

  // A cancelled transfer.
  transport->fail(CancellationError());
  EXPECT_THROW(client().download(get(), destination, true, record), CancellationError);
  EXPECT_EQ(readFileIfExists(destination), "old");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"file.txt"});

  // The final rename fails (a folder stands where the file goes): the folder stays as it was.
  const auto blocked = dir / "blocked";
  std::filesystem::create_directory(blocked);
  std::filesystem::create_directory(blocked / "inside");
  transport->reply(200, "new");
  EXPECT_THROW(client().download(get(), blocked, true, record), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"blocked", "file.txt"}));
}

// The service's side of an expiry that the client cannot see coming: every request with the old token
// is refused, half of them only after the refresh has finished (a slow server, a long upload).
class ExpiredTokenService : public HttpTransport {
 public:
  explicit ExpiredTokenService(std::function<std::string()> currentToken) : currentToken_(std::move(currentToken)) {}

  HttpResponse send(const HttpRequest& request, const TransferOptions&) override {
    if (request.headers.value("Authorization") != "Bearer t0") return HttpResponse{.status = 200, .body = "ok"};
    std::unique_lock lock(mutex_);
    const int arrival = ++oldTokenArrivals_;
    changed_.notify_all();
    // Every call has sent the old token before any is refused.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return oldTokenArrivals_ >= kCalls; });
    if (arrival % 2 == 0) {
      lock.unlock();
      for (int i = 0; i < 1000 && currentToken_() == "t0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return HttpResponse{.status = 401};
  }

  static constexpr int kCalls = 8;

 private:
  std::function<std::string()> currentToken_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int oldTokenArrivals_ = 0;
};

TEST_F(AuthorizedHTTPClientTest, OneExpiryRefreshesOnceHoweverLateTheRefusalsArrive) {
  auto tokens = std::make_shared<TokenManager>(kAccount, ProviderKind::googleDrive, OAuthTokens{"t0", "r0", std::nullopt},
                                               false, TokenEndpoint(tokenTransport, clock));
  auto service = std::make_shared<ExpiredTokenService>([tokens] { return tokens->tokens().accessToken; });
  const AuthorizedHTTPClient shared(tokens, mapGoogleError, service, sleeper);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < ExpiredTokenService::kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return shared.send(get()).body; }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), "ok");
  EXPECT_EQ(tokenTransport->requestCount(), 1u);
  EXPECT_EQ(tokens->tokens().accessToken, "new-1");
}

TEST_F(AuthorizedHTTPClientTest, ErrorTextsNeverHoldTheTokensSentHoweverQuoted) {
  // The first attempt sent t0 and was refused; the repeat sent new-1. The service quotes both.
  transport->reply(status(401));
  transport->reply(status(400, R"(bad "Bearer \"t0\"" then rBearer new-1, again new-1t0)"));
  const auto error = cloudErrorOf([&] { client().send(get()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, CloudError::http(400, R"(bad "Bearer \"<redacted>\"" then rBearer <redacted>, again <redacted><redacted>)"));

  // Only the start of a huge error body reaches the mapping.
  transport->reply(status(500, std::string(1024 * 1024, 'x')));
  const auto huge = cloudErrorOf([&] { client().send(get()); });
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->message().size(), 64u * 1024);
}

// The one reading of Retry-After that every request path shares; each path applies its own longest wait.
TEST(AuthorizedHTTPClientRetryAfterTest, OneReadingForEveryPath) {
  const double forever = std::numeric_limits<double>::infinity();
  const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},      {"2", 2.0},          {"1.5", 1.5},
      {"+3", 3.0},                  {" 3", std::nullopt},    {"3 ", std::nullopt}, {"-5", std::nullopt},
      {"nan", forever},             {"inf", forever},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    HttpHeaders headers;
    if (value) headers.add("Retry-After", *value);
    EXPECT_EQ(AuthorizedHTTPClient::retryAfterSeconds(headers), expected) << value.value_or("(none)");
  }
}

TEST_F(AuthorizedHTTPClientTest, SendAndDecode) {
  const auto http = client();
  transport->reply(200, R"({"id":"1","name":"a","extra":[true]})");
  const auto record = http.sendAndDecode<FileRecord>(get());
  EXPECT_EQ(record.id, "1");
  EXPECT_EQ(record.name, "a");

  struct Case {
    const char* body;
    const char* messagePart;
  };
  const Case cases[] = {
      {"", "isn't valid JSON"},
      {"SECRET-TOKEN is not json", "isn't valid JSON"},
      {R"({"name":"SECRET-NAME"})", "\"id\""},
      {R"({"id":5})", "a string"},
      {R"([{"id":"1"}])", "an object"},
  };
  for (const auto& c : cases) {
    transport->reply(200, c.body);
    const CloudError error = cloudErrorOf([&] { http.sendAndDecode<FileRecord>(get()); }).value();
    EXPECT_EQ(error.kind(), CloudError::Case::invalidResponse) << c.body;
    EXPECT_NE(error.message().find(c.messagePart), std::string::npos) << error.message();
    EXPECT_EQ(error.message().find("SECRET"), std::string::npos) << error.message();
  }

  transport->reply(404, "gone");
  EXPECT_EQ(cloudErrorOf([&] { http.sendAndDecode<FileRecord>(get()); }), CloudError::http(404, "gone"));
}

// A service whose reply never ends: a JSON record padded out to as many bytes as the client takes.
class EndlessReplyTransport : public HttpTransport {
 public:
  HttpResponse send(const HttpRequest&, const TransferOptions& options) override {
    if (!options.maxBodyBytes) {
      ADD_FAILURE() << "a reply without a limit";
      return HttpResponse{.status = 200, .body = R"({"id":"x"})"};
    }
    std::string body = R"({"id":"x","pad":")";
    body.resize(static_cast<std::size_t>(*options.maxBodyBytes), 'a');
    return HttpResponse{.status = status, .body = std::move(body)};
  }
  int status = 200;
};

TEST_F(AuthorizedHTTPClientTest, RepliesAreKeptUpToALimit) {
  auto endless = std::make_shared<EndlessReplyTransport>();
  auto tokens = std::make_shared<TokenManager>(kAccount, ProviderKind::googleDrive, OAuthTokens{"t0", "r0", std::nullopt},
                                               false, TokenEndpoint(tokenTransport, clock));
  const AuthorizedHTTPClient http(tokens, mapGoogleError, endless, sleeper);
  EXPECT_EQ(cloudErrorOf([&] { http.sendAndDecode<FileRecord>(get()); }),
            CloudError::invalidResponse("The service's reply is larger than 64 MiB."));
  endless->status = 500;  // an error reply is cut at the limit and mapped from its start
  const auto error = cloudErrorOf([&] { http.send(get()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), CloudError::Case::http);

  // A reply of exactly the limit is kept whole.
  transport->reply(200, std::string(static_cast<std::size_t>(AuthorizedHTTPClient::kMaxReplyBytes), ' '));
  EXPECT_EQ(client().send(get()).body.size(), static_cast<std::size_t>(AuthorizedHTTPClient::kMaxReplyBytes));
}

// Through real libcurl: an API server on 127.0.0.1 that accepts only the fake OAuth server's tokens.
class AuthorizedHTTPClientEndToEndTest : public ::testing::Test {
 protected:
  AuthorizedHTTPClientEndToEndTest() {
    api.route("GET", "/drive/v3/about", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string header = request.get_header_value("Authorization");
      const bool valid = header.rfind("Bearer ", 0) == 0 && oauth.isValidAccessToken(header.substr(7));
      response.status = valid ? 200 : 401;
      response.set_content(valid ? R"({"id":"me"})" : R"({"error":{"code":401}})", "application/json");
    });
    api.route("GET", "/drive/v3/busy", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/drive/v3/busy/final");
    });
    api.route("GET", "/drive/v3/busy/final", [this](const httplib::Request&, httplib::Response& response) {
      if (busyReplies++ == 0) {
        response.status = 429;
        response.set_header("retry-after", "1");
      } else {
        response.set_content("done", "text/plain");
      }
    });
    api.route("GET", "/drive/v3/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("http://localhost:" + std::to_string(other.port()) + "/landing");
    });
    other.route("GET", "/landing", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("landed", "text/plain");
    });
    oauth.start();
    api.start();
    other.start();
    oauth.registerClient("gid", "gsecret");
    oauth.addRefreshToken("r0", "gid");
  }

  testing::FakeOAuthServer oauth;
  testing::FakeHttpServer api;
  testing::FakeHttpServer other;
  std::atomic<int> busyReplies{0};
  ScopedEnvironment env{Json{{"QMGoogleClientID", "gid"},
                             {"QMGoogleClientSecret", "gsecret"},
                             {"QMServiceEndpoints", {{"googleOAuth", oauth.baseURL()}, {"googleAPI", api.baseURL()}}}}};
  std::shared_ptr<HttpTransport> curl = std::make_shared<CurlTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<TokenManager> tokens = std::make_shared<TokenManager>(
      kAccount, ProviderKind::googleDrive, OAuthTokens{"stale", "r0", std::nullopt}, false,
      TokenEndpoint(curl, Clock::system()));
  AuthorizedHTTPClient http{tokens, mapGoogleError, curl, sleeper};
};

TEST_F(AuthorizedHTTPClientEndToEndTest, RefreshesOn401AndRepeats) {
  const auto reply = http.sendAndDecode<FileRecord>(get(api.url("/drive/v3/about")));
  EXPECT_EQ(reply.id, "me");
  EXPECT_EQ(oauth.tokenRequestCount(), 1u);
  EXPECT_TRUE(oauth.isValidAccessToken(tokens->tokens().accessToken));
}

TEST_F(AuthorizedHTTPClientEndToEndTest, RetryAfterIsReadFromTheFinalResponseInAnyCase) {
  const auto reply = http.send(get(api.url("/drive/v3/busy")), {}, false);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(sleeper->recorded(), std::vector<double>{1});
}

TEST_F(AuthorizedHTTPClientEndToEndTest, TokenIsNotForwardedAcrossHosts) {
  tokens->replace({"live-token", std::nullopt, std::nullopt});
  const auto reply = http.send(get(api.url("/drive/v3/elsewhere")));
  EXPECT_EQ(reply.body, "landed");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].header("Authorization"), "Bearer live-token");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
}

}  // namespace
}  // namespace qm
