#include "Platform/Http/CurlTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "Platform/TransportError.h"
#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeHttpServer;
using qm::testing::RecordedRequest;
using Code = TransportError::Code;

// Something a server handler waits for, opened by the test (or at the latest when the test ends,
// so that no handler keeps the server from stopping).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // True once open; false when `timeout` passed first.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

HttpRequest request(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

template <class F>
Code transportErrorCode(F&& f) {
  try {
    f();
  } catch (const TransportError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no TransportError";
  return Code::unknown;
}

std::vector<RecordedRequest> requestsTo(const FakeHttpServer& server, const std::string& path) {
  std::vector<RecordedRequest> matching;
  for (auto& r : server.requests()) {
    if (r.path == path) matching.push_back(r);
  }
  return matching;
}

class CurlTransportTest : public ::testing::Test {
 protected:
  void TearDown() override { gate.open(); }

  Gate gate;  // declared before the servers, so that it outlives their handlers
  FakeHttpServer server;
  FakeHttpServer other;  // a second origin: same host, another port
  std::shared_ptr<HttpTransport> transport = CurlTransport::shared();
};

TEST_F(CurlTransportTest, HeadersAndBodyComeFromTheFinalResponseAfterARedirect) {
  server.route("GET", "/start", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/final");
    res.set_header("Retry-After", "99");
    res.set_header("X-Hop", "first");
    res.set_content("redirect body", "text/plain");
  });
  server.route("GET", "/final", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("rEtRy-AfTeR", "7");
    res.set_content("slow down", "text/plain");
  });
  server.start();

  const HttpResponse response = transport->send(request(server.url("/start")));
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.headers.value("Retry-After"), "7");
  EXPECT_EQ(response.headers.value("retry-after"), "7");
  EXPECT_FALSE(response.headers.contains("X-Hop"));
  EXPECT_EQ(response.body, "slow down");
  EXPECT_EQ(response.url, server.url("/final"));

  // With a sink, the redirect's own body is not passed on either.
  std::string sunk;
  TransferOptions options;
  options.bodySink = [&](std::string_view piece) { sunk.append(piece); };
  const HttpResponse streamed = transport->send(request(server.url("/start")), options);
  EXPECT_EQ(streamed.status, 429);
  EXPECT_EQ(sunk, "slow down");
  EXPECT_TRUE(streamed.body.empty());
}

TEST_F(CurlTransportTest, AuthorizationNeverFollowsARedirectToAnotherOrigin) {
  const auto redirectTo = [](std::function<std::string()> location, int status = 307) {
    return [location, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location());
    };
  };
  const auto landing = [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); };
  server.route("GET", "/same", redirectTo([this] { return server.url("/landing"); }));
  server.route("GET", "/other-port", redirectTo([this] { return other.url("/landing"); }));
  server.route("GET", "/other-host", redirectTo([this] { return "http://localhost:" + std::to_string(server.port()) + "/landing"; }));
  server.route("GET", "/away-and-back", redirectTo([this] { return other.url("/back"); }, 302));
  other.route("GET", "/back", redirectTo([this] { return server.url("/landing"); }, 301));
  server.route("GET", "/landing", landing);
  other.route("GET", "/landing", landing);
  server.start();
  other.start();

  struct Case {
    std::string path;
    const FakeHttpServer* lands;
    bool keepsAuthorization;
  };
  const Case cases[] = {
      {"/same", &server, true},
      {"/other-port", &other, false},
      {"/other-host", &server, false},
      {"/away-and-back", &server, false},  // once dropped, it stays dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.clearRequests();
    other.clearRequests();
    HttpRequest r = request(server.url(c.path));
    r.headers.add("Authorization", "Bearer secret-token");
    r.headers.add("X-Trace", "kept");
    const HttpResponse response = transport->send(r);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    const auto landed = requestsTo(*c.lands, "/landing");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].hasHeader("Authorization"), c.keepsAuthorization);
    EXPECT_EQ(landed[0].header("X-Trace"), "kept");
  }
}

TEST_F(CurlTransportTest, PlainHttpToAnotherHostIsRefusedWithoutConnecting) {
  server.route("GET", "/out", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://example.invalid/file");
  });
  server.route("GET", "/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "ftp://127.0.0.1/file");
  });
  server.start();

  // A connection attempt would fail differently (no such host; a time-out for the documentation
  // address), so unsupportedURL shows that none was made.
  EXPECT_EQ(transportErrorCode([&] { transport->send(request("http://example.invalid/")); }), Code::unsupportedURL);
  EXPECT_EQ(transportErrorCode([&] { transport->send(request("http://192.0.2.1/")); }), Code::unsupportedURL);
  EXPECT_EQ(transportErrorCode([&] { transport->send(request(server.url("/out"))); }), Code::unsupportedURL);
  EXPECT_EQ(transportErrorCode([&] { transport->send(request(server.url("/ftp"))); }), Code::unsupportedURL);
}

TEST_F(CurlTransportTest, RedirectsChangeTheMethodOnlyWhereHttpSaysSo) {
  for (const char* path : {"/see-other", "/temporary", "/found"}) {
    server.route("POST", path, [path](const httplib::Request&, httplib::Response& res) {
      res.status = std::string(path) == "/see-other" ? 303 : std::string(path) == "/temporary" ? 307 : 302;
      res.set_header("Location", "/target");
    });
  }
  const auto target = [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.method, "text/plain"); };
  server.route("GET", "/target", target);
  server.route("POST", "/target", target);
  server.route("GET", "/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  server.start();

  struct Case {
    std::string path;
    std::string method;
    std::string body;
  };
  const Case cases[] = {{"/see-other", "GET", ""}, {"/found", "GET", ""}, {"/temporary", "POST", "payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.clearRequests();
    HttpRequest r = request(server.url(c.path), "POST");
    r.headers.add("Content-Type", "application/json");
    r.body = std::string("payload");
    EXPECT_EQ(transport->send(r).body, c.method);
    const auto landed = requestsTo(server, "/target");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].body, c.body);
    EXPECT_EQ(landed[0].hasHeader("Content-Type"), c.method == "POST");
  }

  server.clearRequests();
  EXPECT_EQ(transportErrorCode([&] { transport->send(request(server.url("/loop"))); }), Code::httpTooManyRedirects);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(CurlTransport::kMaxRedirects + 1));
}

TEST_F(CurlTransportTest, ABodyIsNeverSentAgainToAnotherOrigin) {
  for (const int status : {307, 308}) {
    server.route("POST", "/away-" + std::to_string(status), [this, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", other.url("/steal"));
    });
  }
  server.route("POST", "/same", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/target");
  });
  server.route("POST", "/target", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  other.route("POST", "/steal", [](const httplib::Request&, httplib::Response& res) { res.set_content("stolen", "text/plain"); });
  server.start();
  other.start();

  for (const char* path : {"/away-307", "/away-308"}) {
    SCOPED_TRACE(path);
    HttpRequest r = request(server.url(path), "POST");
    r.body = std::string("client_secret=S&refresh_token=R");
    const HttpResponse response = transport->send(r);
    EXPECT_EQ(response.status, path == std::string("/away-307") ? 307 : 308);
    EXPECT_EQ(response.headers.value("Location"), other.url("/steal"));
    EXPECT_EQ(response.body, "");
  }
  EXPECT_TRUE(other.requests().empty());

  // Within the origin the body goes along as before; with followRedirects off nothing is followed.
  HttpRequest same = request(server.url("/same"), "POST");
  same.body = std::string("payload");
  EXPECT_EQ(transport->send(same).body, "payload");
  same.followRedirects = false;
  server.clearRequests();
  EXPECT_EQ(transport->send(same).status, 307);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlTransportTest, ADeadlineEndsATrickleThatTheIdleTimeOutWouldAllow) {
  auto done = std::make_shared<Gate>();
  server.route("GET", "/trickle", [done](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [done](size_t, httplib::DataSink& sink) {
      // One byte every 50 ms: never idle, never finished.
      if (done->waitFor(50ms)) return false;
      return sink.write("x", 1);
    });
  });
  server.start();
  HttpRequest r = request(server.url("/trickle"));
  r.idleTimeoutSeconds = 30;
  r.deadlineSeconds = 0.3;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(transportErrorCode([&] { transport->send(r); }), Code::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  done->open();
}

TEST_F(CurlTransportTest, ABodyShorterThanAnnouncedIsATransportError) {
  const std::string bytes = pattern(1000);
  server.route("GET", "/short", [&](const httplib::Request&, httplib::Response& res) {
    // The provider keeps its own copy: the server may still be writing when the test body ends.
    res.set_content_provider(bytes.size(), "application/octet-stream",
                             [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // hang up after the first piece
                               sink.write(bytes.data(), 400);
                               return true;
                             });
  });
  server.route("GET", "/short-chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;  // no terminating chunk
      sink.write(bytes.data(), 400);
      return true;
    });
  });
  server.start();

  for (const char* path : {"/short", "/short-chunked"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(transportErrorCode([&] { transport->send(request(server.url(path))); }), Code::networkConnectionLost);
    TransferOptions sinking;
    sinking.bodySink = [](std::string_view) {};
    EXPECT_EQ(transportErrorCode([&] { transport->send(request(server.url(path)), sinking); }),
              Code::networkConnectionLost);
  }
}

TEST_F(CurlTransportTest, MaxBodyBytesCutsOffAServerThatSendsMore) {
  const std::string bytes = pattern(4 * 1024 * 1024);
  server.route("GET", "/whole-file", [&](const httplib::Request&, httplib::Response& res) {
    // The whole file, as a server that ignores a Range header sends it.
    res.set_content(bytes, "application/octet-stream");
  });
  server.start();

  struct Case {
    std::int64_t max;
    bool sink;
    std::size_t expected;
  };
  const Case cases[] = {
      {1000, false, 1000},
      {1000, true, 1000},
      {0, false, 0},
      {static_cast<std::int64_t>(bytes.size()), false, bytes.size()},
      {static_cast<std::int64_t>(bytes.size()) + 1, true, bytes.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max << (c.sink ? " sink" : ""));
    std::string sunk;
    TransferOptions options;
    options.maxBodyBytes = c.max;
    if (c.sink) options.bodySink = [&](std::string_view piece) { sunk.append(piece); };
    const HttpResponse response = transport->send(request(server.url("/whole-file")), options);
    EXPECT_EQ(response.status, 200);
    const std::string& received = c.sink ? sunk : response.body;
    EXPECT_EQ(received.size(), c.expected);
    EXPECT_TRUE(received == bytes.substr(0, c.expected));
  }
}

TEST_F(CurlTransportTest, ASlowButSteadyBodyOutlastsTheIdleTimeOut) {
  // Twenty pieces 150 ms apart: the whole transfer takes longer than the idle time-out, but bytes
  // never stop moving for that long, even when a loaded machine delays a piece several times over.
  const std::string piece = pattern(64 * 1024);
  server.route("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The provider keeps its own copy: the server may still be writing when the test body ends.
    res.set_content_provider(piece.size() * 20, "application/octet-stream",
                             [piece, this](std::size_t, std::size_t, httplib::DataSink& sink) {
                               gate.waitFor(150ms);
                               return sink.write(piece.data(), piece.size());
                             });
  });
  server.start();

  HttpRequest r = request(server.url("/slow"));
  r.idleTimeoutSeconds = 2;
  const auto started = std::chrono::steady_clock::now();
  const HttpResponse response = transport->send(r);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.size(), piece.size() * 20);
}

TEST_F(CurlTransportTest, AServerThatGoesQuietTimesOut) {
  server.route("GET", "/quiet", [&](const httplib::Request&, httplib::Response& res) {
    gate.waitFor(30s);  // until the test ends
    res.set_content("late", "text/plain");
  });
  server.start();

  HttpRequest r = request(server.url("/quiet"));
  r.idleTimeoutSeconds = 1;
  EXPECT_EQ(transportErrorCode([&] { transport->send(r); }), Code::timedOut);
}

TEST_F(CurlTransportTest, CancellingTheTaskEndsTheTransferWithinAboutASecond) {
  std::atomic<bool> requestArrived = false;
  server.route("GET", "/no-reply", [&](const httplib::Request&, httplib::Response& res) {
    requestArrived = true;
    gate.waitFor(30s);
    res.set_content("late", "text/plain");
  });
  const std::string piece = pattern(1024);
  server.route("GET", "/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(piece.size() * 100, "application/octet-stream",
                             [piece, this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) gate.waitFor(30s);
                               return !gate.waitFor(0ms) && sink.write(piece.data(), piece.size());
                             });
  });
  server.start();

  for (const char* path : {"/no-reply", "/stalls"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> bodyStarted = false;
    TransferOptions options;
    options.bodySink = [&](std::string_view) { bodyStarted = true; };
    auto handle = runTask([&] { return transport->send(request(server.url(path)), options); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto underway = [&] { return std::string(path) == "/no-reply" ? requestArrived.load() : bodyStarted.load(); };
    while (!underway() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(underway());

    const auto cancelled = std::chrono::steady_clock::now();
    handle.cancel();
    ASSERT_EQ(handle.future().wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    EXPECT_THROW(handle.value(), CancellationError);
  }
}

TEST_F(CurlTransportTest, BodiesGoOutWithoutExpectOrAContentTypeNobodyChose) {
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    server.route(method, "/upload", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
  }
  server.start();
  const qm::testing::TempDir dir;
  writeFileAtomically(dir / "source", "0123456789abcdef");
  const std::string large = pattern(2 * 1024 * 1024);  // large enough for curl to want 100-continue

  struct Case {
    std::string method;
    std::variant<std::monostate, std::string, FileBody> body;
    std::optional<std::string> contentType;
    std::string expectedBody;
  };
  const Case cases[] = {
      {"POST", large, std::nullopt, large},
      {"POST", std::monostate(), std::nullopt, ""},
      {"PUT", large, "application/octet-stream", large},
      {"PATCH", FileBody{.file = dir / "source", .offset = 3, .length = 5}, std::nullopt, "34567"},
      {"PUT", FileBody{.file = dir / "source", .offset = 0, .length = 16}, "text/plain", "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.expectedBody.size()));
    server.clearRequests();
    HttpRequest r = request(server.url("/upload"), c.method);
    r.body = c.body;
    if (c.contentType) r.headers.add("Content-Type", *c.contentType);
    const HttpResponse response = transport->send(r);
    EXPECT_EQ(response.body, std::to_string(c.expectedBody.size()));
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, c.method);
    EXPECT_FALSE(received[0].hasHeader("Expect"));
    EXPECT_EQ(received[0].hasHeader("Content-Type"), c.contentType.has_value());
    if (c.contentType) {
      EXPECT_EQ(received[0].header("Content-Type"), *c.contentType);
    }
    EXPECT_EQ(received[0].header("Content-Length"), std::to_string(c.expectedBody.size()));
    EXPECT_TRUE(received[0].body == c.expectedBody);
  }
}

TEST_F(CurlTransportTest, AFileBodyThatCannotBeReadInFullIsNeverSentShort) {
  server.route("PUT", "/upload", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  server.start();
  const qm::testing::TempDir dir;
  writeFileAtomically(dir / "small", "0123456789");
  std::filesystem::create_directory(dir / "folder");

  for (const auto& body : {FileBody{.file = dir / "small", .offset = 0, .length = 100},
                           FileBody{.file = dir / "missing", .offset = 0, .length = 1},
                           FileBody{.file = dir / "folder", .offset = 0, .length = 1}}) {
    SCOPED_TRACE(body.file.string());
    HttpRequest r = request(server.url("/upload"), "PUT");
    r.body = body;
    EXPECT_EQ(transportErrorCode([&] { transport->send(r); }), Code::cannotOpenFile);
  }
  EXPECT_TRUE(server.requests().empty());
}

// What a file body's watcher was shown, and whether the server had the request whenever the last
// piece was next.
class RecordingWatcher final : public BodyWatcher {
 public:
  explicit RecordingWatcher(std::function<bool()> serverHasIt, bool throws)
      : serverHasIt_(std::move(serverHasIt)), throws_(throws) {}

  void startsAt(std::int64_t offset) override {
    starts.push_back(offset);
    shown.clear();
  }
  void read(std::string_view piece) override {
    shown += piece;
    ++pieces;
  }
  void beforeLastPiece() override {
    shownBeforeLast.push_back(shown);
    serverHadItBeforeLast = serverHadItBeforeLast || serverHasIt_();
    if (throws_) throw std::runtime_error("kept back");
  }

  std::vector<std::int64_t> starts;
  std::string shown;
  int pieces = 0;
  std::vector<std::string> shownBeforeLast;
  bool serverHadItBeforeLast = false;

 private:
  const std::function<bool()> serverHasIt_;
  const bool throws_;
};

TEST_F(CurlTransportTest, AFileBodysWatcherSeesItAllBeforeTheLastPieceLeavesAndCanKeepItBack) {
  server.route("PUT", "/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  // The same origin: the body goes again, from its start.
  server.route("PUT", "/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/upload");
  });
  server.start();
  const qm::testing::TempDir dir;
  const std::string content = pattern(3 * 1024 * 1024 + 5);  // many of curl's upload buffers
  writeFileAtomically(dir / "large", content);
  writeFileAtomically(dir / "empty", "");

  struct Case {
    const char* what;
    std::string file;
    std::string path;
    bool throws;
    std::vector<std::int64_t> starts;
  };
  const Case cases[] = {
      {"sent once", "large", "/upload", false, {0}},
      {"sent again after a redirect", "large", "/moved", false, {0, 0}},
      {"kept back", "large", "/upload", true, {0}},
      {"empty and kept back", "empty", "/upload", true, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRequests();
    const std::string body = readFileIfExists(dir / c.file).value_or("");
    const auto watcher = std::make_shared<RecordingWatcher>(
        [&] { return !requestsTo(server, "/upload").empty(); }, c.throws);
    HttpRequest r = request(server.url(c.path), "PUT");
    r.body = FileBody{
        .file = dir / c.file, .offset = 0, .length = static_cast<std::int64_t>(body.size()), .watcher = watcher};
    if (c.throws) {
      EXPECT_THROW(transport->send(r), std::runtime_error);
      EXPECT_TRUE(requestsTo(server, "/upload").empty());
    } else {
      EXPECT_EQ(transport->send(r).body, std::to_string(body.size()));
    }
    EXPECT_EQ(watcher->starts, c.starts);
    EXPECT_EQ(watcher->shownBeforeLast, std::vector<std::string>(c.starts.size(), body));
    EXPECT_FALSE(watcher->serverHadItBeforeLast);
    if (!body.empty()) {
      EXPECT_GT(watcher->pieces, static_cast<int>(c.starts.size())) << "the body is shown as it is read, in pieces";
    }
  }
}

TEST_F(CurlTransportTest, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
  server.route("GET", "/any", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  server.start();
  const std::pair<std::string, std::string> headers[] = {
      {"Authorization", "Bearer token\r\nX-Injected: 1"},
      {"Authorization", "Bearer token\n"},
      {"Authorization", std::string("Bearer tok\0en", 13)},
      {"X-Name\r\nX-Injected", "1"},
      {"X Spaced", "1"},
  };
  for (const auto& [name, value] : headers) {
    HttpRequest r = request(server.url("/any"));
    r.headers.add(name, value);
    EXPECT_THROW(transport->send(r), TransportError);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlTransportTest, ProgressReachesTheTotalsAndAThrowingSinkEndsTheTransfer) {
  const std::string bytes = pattern(1024 * 1024);
  server.route("GET", "/file", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "application/octet-stream"); });
  server.route("POST", "/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  server.start();

  std::pair<std::int64_t, std::int64_t> lastDown{-1, -1}, lastUp{-1, -1};
  TransferOptions options;
  options.downloadProgress = [&](std::int64_t received, std::int64_t total) { lastDown = {received, total}; };
  options.uploadProgress = [&](std::int64_t sent, std::int64_t total) { lastUp = {sent, total}; };
  transport->send(request(server.url("/file")), options);
  const std::pair<std::int64_t, std::int64_t> whole{1024 * 1024, 1024 * 1024};
  EXPECT_EQ(lastDown, whole);
  HttpRequest upload = request(server.url("/file"), "POST");
  upload.body = bytes;
  transport->send(upload, options);
  EXPECT_EQ(lastUp, whole);

  TransferOptions failing;
  failing.bodySink = [](std::string_view) { throw std::runtime_error("disk full"); };
  EXPECT_THROW(transport->send(request(server.url("/file")), failing), std::runtime_error);
}

TEST_F(CurlTransportTest, AcceptEncodingSetByTheCallerIsAlsoDecoded) {
  const std::string text(200 * 1024, 'z');
  server.route("GET", "/text", [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
  server.start();

  HttpRequest r = request(server.url("/text"));
  r.headers.add("Accept-Encoding", "gzip");
  const HttpResponse response = transport->send(r);
  EXPECT_EQ(response.headers.value("Content-Encoding"), "gzip");
  EXPECT_TRUE(response.body == text);
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");

  // Without the header nothing is offered, and the body arrives as it is.
  server.clearRequests();
  EXPECT_TRUE(transport->send(request(server.url("/text"))).body == text);
  EXPECT_FALSE(server.requests().at(0).hasHeader("Accept-Encoding"));
}

TEST(CurlTransportSessionTest, ConnectionsAreReused) {
  FakeHttpServer server(FakeHttpServer::Options{.keepAlive = true});
  server.route("GET", "/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("reply", "text/plain"); });
  server.start();
  // A session of its own, destroyed before the server: closing its connections lets the server stop
  // without waiting for them to idle out.
  const auto transport = std::make_shared<CurlTransport>();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(transport->send(request(server.url("/small"))).body, "reply");
  std::set<int> connections;
  for (const auto& r : server.requests()) connections.insert(r.remotePort);
  EXPECT_EQ(connections.size(), 1u);
}

TEST(CurlTransportSessionTest, ConcurrentTransfersReuseTheConnectionsOfEarlierOnes) {
  // A few requests one after the other, then rounds of requests that are all in flight at once (the
  // server holds each reply until the whole round has arrived): the connections of one round serve
  // the next, so no more are opened than ever ran at once, plus a few.
  constexpr int kAtOnce = 8;
  constexpr int kRounds = 6;
  FakeHttpServer server(FakeHttpServer::Options{.keepAlive = true, .threads = 3 * kAtOnce});
  std::mutex mutex;
  std::condition_variable arrived;
  int arrivals = 0;
  server.route("GET", "/round", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    const int roundEnd = (arrivals / kAtOnce + 1) * kAtOnce;
    ++arrivals;
    arrived.notify_all();
    arrived.wait_for(lock, 10s, [&] { return arrivals >= roundEnd; });
    res.set_content("reply", "text/plain");
  });
  server.route("GET", "/one", [](const httplib::Request&, httplib::Response& res) { res.set_content("reply", "text/plain"); });
  server.start();
  std::set<int> connections;
  {
    // A session of its own, closed before the server stops.
    const auto transport = std::make_shared<CurlTransport>();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(transport->send(request(server.url("/one"))).body, "reply");
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> failures = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < kAtOnce; ++t) {
        threads.emplace_back([&] {
          try {
            if (transport->send(request(server.url("/round"))).body != "reply") ++failures;
          } catch (...) {
            ++failures;
          }
        });
      }
      for (auto& thread : threads) thread.join();
      EXPECT_EQ(failures, 0) << "round " << round;
    }
  }
  for (const auto& r : server.requests()) connections.insert(r.remotePort);
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kAtOnce + 2));
}

TEST(CurlTransportSessionTest, TheSharedSessionServesManyThreadsAtOnce) {
  FakeHttpServer server(FakeHttpServer::Options{.threads = 16});
  server.route("GET", "/small/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("reply " + req.matches[1].str(), "text/plain");
  });
  server.start();

  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        try {
          if (CurlTransport::shared()->send(request(server.url("/small/" + n))).body != "reply " + n) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qm
