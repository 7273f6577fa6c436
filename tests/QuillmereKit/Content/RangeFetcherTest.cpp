/*
 * Drives RangeFetcher::fetch first with scripted replies, which pin down how a status, its headers
 * and its body become data, a wait, an expired link or a thrown CloudError, and then with curl
 * against a local file server, where bodies arrive in real pieces and can be cut off. Most calls
 * go through fetchBytes, which also checks that nothing lands beyond the range; the tests of early
 * reporting call fetch directly and collect the counts in Arrivals. Replies and faults are queued
 * before the fetch that uses them, so their order has to match the order of the requests.
 */
#include "QuillmereKit/Content/RangeFetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Http/CurlTransport.h"
#include "Platform/TransportError.h"
#include "QuillmereDemoCloud/Fakes/FakeFileServer.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/ContentLocationCache.h"
#include "QuillmereKit/Model/CloudError.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using testing::FakeFileServer;
using testing::ScopedEnvironment;
using testing::ScriptedReply;
using testing::ScriptedTransport;
using Kind = RangeFetcher::Outcome::Kind;

// This link lies inside the Google API, so a fetch may send it the access token. The Dropbox link
// below carries its own permission and is fetched without one.
constexpr const char* kDriveLink = "https://www.googleapis.com/drive/v3/files/F1?alt=media";
constexpr const char* kDropboxLink = "https://dl.dropboxusercontent.com/apitl/1/T0K3N";

// The provider's error mapping as far as these tests need it: Google's rate-limit reason, 404, and
// a body that is no error record of the service quoted as the message (as Dropbox's mapping does).
CloudError mapError(std::int64_t status, const std::string& body) {
  // The body is looked at before the status because the rate-limit reason arrives with a 403,
  // which would otherwise come out as a plain HTTP error and end the fetch instead of asking for a
  // wait.
  if (body.find("userRateLimitExceeded") != std::string::npos) return CloudError::rateLimited();
  if (status == 404) return CloudError::notFound();
  return CloudError::http(static_cast<int>(status), body);
}

// File requests and token refreshes can go to different transports. A test that passes the same
// scripted transport for both sees the refresh in the same queue and the same request count as the
// file requests.
std::shared_ptr<AuthorizedHTTPClient> makeClient(std::shared_ptr<HttpTransport> transport,
                                                 std::shared_ptr<HttpTransport> tokenTransport) {
  auto tokens = std::make_shared<TokenManager>(
      Uuid::random(), ProviderKind::googleDrive, OAuthTokens{"at-1", "rt-1", std::nullopt}, false,
      TokenEndpoint(std::move(tokenTransport), std::make_shared<ManualClock>()));
  return std::make_shared<AuthorizedHTTPClient>(tokens, mapError, std::move(transport),
                                                std::make_shared<RecordingSleeper>());
}

ScriptedReply reply(int status, std::string body = "", HttpHeaders headers = {}) {
  return ScriptedReply{status, std::move(headers), std::move(body)};
}

// One fetch into a buffer of `length` bytes followed by guard bytes that no reply may reach; the
// bytes are those the outcome says were written.
struct Fetched {
  Kind kind = Kind::data;
  std::string bytes;
  double delay = 0;
};

Fetched fetchBytes(const RangeFetcher& fetcher, const ContentLocation& location, std::int64_t offset,
                   std::int64_t length) {
  constexpr std::size_t kGuard = 64;
  const auto room = static_cast<std::size_t>(length);
  // For a length of 3 the buffer holds 67 '#' characters and fetch is given only the first 3. If a
  // six-byte reply were copied whole, it would overwrite three guard bytes and fail the comparison
  // below.
  std::string buffer(room + kGuard, '#');
  const auto outcome = fetcher.fetch(location, offset, std::span<char>(buffer.data(), room));
  EXPECT_EQ(buffer.substr(room), std::string(kGuard, '#')) << "written beyond the range at " << offset;
  EXPECT_LE(outcome.count, length);
  // The count is used only for data. With another kind the bytes stay empty, so a table row for a
  // wait or an expired link needs no bytes of its own.
  const auto count = static_cast<std::size_t>(outcome.kind == Kind::data ? outcome.count : 0);
  return Fetched{outcome.kind, buffer.substr(0, count), outcome.delay};
}

class RangeFetcherTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared and destroyed in reverse, so the environment
  // is in place before the client exists and until after it is gone. The transport must also stay
  // above the fetcher, whose initialiser uses it.
  ScopedEnvironment env{{{"QMGoogleClientID", "gid"}, {"QMGoogleClientSecret", "gsecret"}}};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  RangeFetcher fetcher{makeClient(transport, transport), ContentLocationCache::create()};
};

// The flag says whether the link needs the account's token. It also decides what a 404 or 410
// means: an error about the file here, but an expired link for the pre-authorised one below.
const ContentLocation kDrive{kDriveLink, true, std::nullopt};
const ContentLocation kDropbox{kDropboxLink, false, std::nullopt};

struct Expected {
  Kind kind = Kind::data;
  std::string bytes;
  double delay = 0;
};

// The waits in this table follow one rule: a plain number is used up to a ceiling of 10 seconds,
// so 0.5 stays 0.5 and 120 becomes 10. A missing header, a date, a leading space or a negative
// number gives 1 second.
TEST_F(RangeFetcherTest, ClassifiesReplies) {
  // The same header serves two rows. It matches a fetch of 5 bytes at offset 5, and it contradicts
  // a fetch at offset 0, which must then throw instead of returning bytes from the wrong place.
  const HttpHeaders shifted{{"Content-Range", "bytes 5-9/100"}};
  struct Case {
    const char* name;
    ContentLocation location;
    std::int64_t offset, length;
    ScriptedReply answer;
    // The alternative held here says how the fetch must end: Expected for a normal return,
    // CloudError for a throw. The loop below fails a row that ends the other way.
    std::variant<Expected, CloudError> expected;
  } cases[] = {
      {"206", kDrive, 0, 4, reply(206, "abcd"), Expected{Kind::data, "abcd"}},
      {"206 longer than asked is cut", kDropbox, 10, 3, reply(206, "abcdef"), Expected{Kind::data, "abc"}},
      {"206 shorter than asked is whole", kDropbox, 10, 8, reply(206, "ab"), Expected{Kind::data, "ab"}},
      {"206 of the range asked for", kDropbox, 5, 5, reply(206, "12345", shifted), Expected{Kind::data, "12345"}},
      {"206 of another range", kDropbox, 0, 5, reply(206, "12345", shifted),
       CloudError::invalidResponse("The server sent a different part of the file than the one asked for.")},
      {"200 at offset 0 is cut", kDrive, 0, 2, reply(200, "whole file"), Expected{Kind::data, "wh"}},
      {"200 elsewhere", kDropbox, 7, 2, reply(200, "whole file"),
       CloudError::unsupported("This file's server doesn't support partial reads.")},
      {"416", kDrive, 500, 10, reply(416), Expected{Kind::data, ""}},
      // The client's one request step and its one Retry-After reading, as for every other request.
      {"no HTTP status", kDropbox, 0, 1, reply(0), CloudError::invalidResponse("No HTTP response.")},
      {"429 with Retry-After nan", kDropbox, 0, 1, reply(429, "", {{"Retry-After", "nan"}}),
       Expected{Kind::retryAfter, "", 10}},
      {"429 with Retry-After +2", kDropbox, 0, 1, reply(429, "", {{"Retry-After", "+2"}}),
       Expected{Kind::retryAfter, "", 2}},
      {"503 with Retry-After 3", kDrive, 0, 1, reply(503, "", {{"Retry-After", "3"}}), Expected{Kind::retryAfter, "", 3}},
      {"503 without Retry-After", kDrive, 0, 1, reply(503), Expected{Kind::retryAfter, "", 1}},
      {"503 with Retry-After 120", kDrive, 0, 1, reply(503, "", {{"Retry-After", "120"}}),
       Expected{Kind::retryAfter, "", 10}},
      {"429 with Retry-After 0.5", kDropbox, 0, 1, reply(429, "", {{"Retry-After", "0.5"}}),
       Expected{Kind::retryAfter, "", 0.5}},
      {"429 with an HTTP date", kDropbox, 0, 1, reply(429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       Expected{Kind::retryAfter, "", 1}},
      {"429 with white space", kDropbox, 0, 1, reply(429, "", {{"Retry-After", " 2"}}), Expected{Kind::retryAfter, "", 1}},
      {"429 with a negative number", kDropbox, 0, 1, reply(429, "", {{"Retry-After", "-4"}}),
       Expected{Kind::retryAfter, "", 1}},
      {"500", kDrive, 0, 1, reply(500), Expected{Kind::retryAfter, "", 1}},
      {"502", kDrive, 0, 1, reply(502), Expected{Kind::retryAfter, "", 1}},
      {"504", kDrive, 0, 1, reply(504), Expected{Kind::retryAfter, "", 1}},
      {"501 is not retried", kDrive, 0, 1, reply(501), CloudError::http(501, "")},
      {"400", kDropbox, 0, 1, reply(400), CloudError::http(400, "")},
      {"400 with a message", kDropbox, 0, 1, reply(400, "bad range"), CloudError::http(400, "bad range")},
      // Other success statuses are errors too, but their bodies are content and never reach a message.
      {"204 with a body", kDropbox, 0, 4, reply(204, "file bytes"), CloudError::http(204, "")},
      {"203 on a Drive link", kDrive, 0, 4, reply(203, "file bytes"), CloudError::http(203, "")},
      {"404 on a pre-authorised link", kDropbox, 0, 1, reply(404), Expected{Kind::linkExpired}},
      {"403 on a pre-authorised link", kDropbox, 0, 1, reply(403), Expected{Kind::linkExpired}},
      {"410 on a pre-authorised link", kDropbox, 0, 1, reply(410), Expected{Kind::linkExpired}},
      {"401 on a pre-authorised link", kDropbox, 0, 1, reply(401), Expected{Kind::linkExpired}},
      {"404 on a Drive link", kDrive, 0, 1, reply(404), CloudError::notFound()},
      {"410 on a Drive link", kDrive, 0, 1, reply(410), CloudError::http(410, "")},
      {"403 userRateLimitExceeded waits", kDrive, 0, 1,
       reply(403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})"), Expected{Kind::retryAfter, "", 1}},
      {"403 userRateLimitExceeded with Retry-After", kDrive, 0, 1,
       reply(403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})", {{"Retry-After", "4"}}),
       Expected{Kind::retryAfter, "", 4}},
  };
  for (const auto& c : cases) {
    // One reply is queued per row, so a fetch may send just one request. A retry inside the
    // fetcher would eat into this scheme; waiting and trying again is left to the caller, which
    // gets the delay.
    transport->reply(c.answer);
    try {
      const auto outcome = fetchBytes(fetcher, c.location, c.offset, c.length);
      const auto* expected = std::get_if<Expected>(&c.expected);
      // A failed ASSERT returns from the test, which keeps the null pointer from being used in the
      // lines after it.
      ASSERT_TRUE(expected) << c.name << ": no error thrown";
      EXPECT_EQ(outcome.kind, expected->kind) << c.name;
      EXPECT_EQ(outcome.bytes, expected->bytes) << c.name;
      EXPECT_EQ(outcome.delay, expected->delay) << c.name;
    } catch (const CloudError& error) {
      const auto* expected = std::get_if<CloudError>(&c.expected);
      ASSERT_TRUE(expected) << c.name << ": threw " << error.what();
      EXPECT_EQ(error, *expected) << c.name;
    }
  }
  // A reply left in the queue would mean that some fetch ended without sending its request, and
  // the rows after it would have been judged by the wrong answers.
  EXPECT_EQ(transport->pendingSteps(), 0u);
}

// What a fetch reported as in place for good, report after report.
struct Arrivals {
  // The numbers are running totals, not the sizes of the pieces: a five-byte body handed on as two
  // and three bytes is recorded as 2, then 5.
  std::vector<std::int64_t> counts;
  // The returned function keeps a pointer to this object, so the object must stay where it is and
  // outlive the fetch that calls it.
  std::function<void(std::int64_t)> sink() {
    return [this](std::int64_t count) { counts.push_back(count); };
  }
};

// Bytes may be reported early only once the reply is known to be the range asked for. A 206
// without Content-Range is accepted as data by ClassifiesReplies, yet nothing of it is reported
// while it lands. A body cut to the range is reported up to the cut and no further, so "whole
// file" read for 4 bytes gives a single 4.
TEST_F(RangeFetcherTest, OnlyBytesOfTheRangeAskedForAreHandedOnAsTheyLand) {
  const HttpHeaders at5{{"Content-Range", "bytes 5-9/100"}};
  const HttpHeaders at0{{"Content-Range", "bytes 0-4/100"}};
  struct Case {
    const char* name;
    ContentLocation location;
    std::int64_t offset, length;
    ScriptedReply answer;
    std::vector<std::int64_t> reported;
  } cases[] = {
      // The scripted transport hands a body on in two pieces.
      {"206 of the range asked for", kDropbox, 5, 5, reply(206, "12345", at5), {2, 5}},
      {"206 longer than asked, cut", kDropbox, 0, 3, reply(206, "abcdef", at0), {3}},
      {"200 at offset 0", kDrive, 0, 4, reply(200, "whole file"), {4}},
      {"206 of another range", kDropbox, 0, 5, reply(206, "12345", at5), {}},
      {"206 that names no range", kDropbox, 5, 5, reply(206, "12345"), {}},
      {"an expired link's error page", kDropbox, 5, 5, reply(403, "denied"), {}},
      {"an error of the service", kDrive, 0, 5, reply(400, "bad range"), {}},
  };
  for (const auto& c : cases) {
    transport->reply(c.answer);
    Arrivals arrivals;
    std::string buffer(static_cast<std::size_t>(c.length), '#');
    // Some rows end in an error and some do not. The error is dropped because only the reports
    // count here, and an empty list is the proof that no byte of an error page was passed on.
    try {
      fetcher.fetch(c.location, c.offset, std::span<char>(buffer), arrivals.sink());
    } catch (const CloudError&) {
    }
    EXPECT_EQ(arrivals.counts, c.reported) << c.name;
  }
}

TEST_F(RangeFetcherTest, RequestsOnTheWire) {
  // The replies are handed out in the order of the requests, so the three fetches below must stay
  // in this order for the request indexes further down to fit.
  transport->reply(206, "a").reply(206, "b").reply(206, "c");
  fetchBytes(fetcher, kDrive, 0, 1);
  fetchBytes(fetcher, kDropbox, 4'194'304, 4'194'304);
  // A link that claims to need the token but lies outside the service's API never gets it.
  fetchBytes(fetcher, ContentLocation{"https://elsewhere.example/file", true, std::nullopt}, 7, 1);

  const auto drive = transport->request(0);
  EXPECT_EQ(drive.method, "GET");
  EXPECT_EQ(drive.url, kDriveLink);
  // Both ends of an HTTP range are inclusive, so one byte at offset 0 is 0-0. The 4 MiB read at
  // 4,194,304 below ends at 4,194,304 + 4,194,304 - 1 = 8,388,607.
  EXPECT_EQ(drive.header("Range"), "bytes=0-0");
  // Without this header a server might compress the body, and the bytes received would no longer
  // correspond to offsets in the file.
  EXPECT_EQ(drive.header("Accept-Encoding"), "identity");
  EXPECT_EQ(drive.header("Authorization"), "Bearer at-1");
  EXPECT_EQ(drive.idleTimeoutSeconds, 60);

  const auto dropbox = transport->request(1);
  EXPECT_EQ(dropbox.header("Range"), "bytes=4194304-8388607");
  EXPECT_FALSE(dropbox.header("Authorization"));
  // The link's own flag is not enough to get the token sent: the address has to belong to the
  // service too, or the token would be handed to a foreign host.
  EXPECT_FALSE(transport->request(2).header("Authorization"));
  EXPECT_EQ(transport->request(2).header("Range"), "bytes=7-7");
}

TEST_F(RangeFetcherTest, A401OnATokenLinkRefreshesOnce) {
  const auto tokenReply = ScriptedReply::json(200, R"({"access_token":"at-2","expires_in":3600})");
  // The order is the one on the wire: the file request is refused, the token endpoint hands out
  // at-2, and the file request is repeated with it.
  transport->reply(401).reply(tokenReply).reply(206, "x");
  const auto outcome = fetchBytes(fetcher, kDrive, 0, 1);
  EXPECT_EQ(outcome.bytes, "x");
  ASSERT_EQ(transport->requestCount(), 3u);
  EXPECT_EQ(transport->request(1).url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(transport->request(2).header("Authorization"), "Bearer at-2");

  // This time the new token is refused as well. The fetch must then give up and ask for a new
  // sign-in, since refreshing again could go on forever.
  transport->reply(401).reply(tokenReply).reply(401);
  try {
    fetchBytes(fetcher, kDrive, 0, 1);
    FAIL() << "a second 401 must throw";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::reauthenticationRequired(ProviderKind::googleDrive));
  }
  // Three requests for each of the two fetches make six. A seventh would mean a second refresh or
  // another attempt after the second 401.
  EXPECT_EQ(transport->requestCount(), 6u);
}

TEST_F(RangeFetcherTest, AFailedRefreshEndsTheFetchWithItsError) {
  // invalid_grant is OAuth's answer for a refresh token that can no longer be used. Only a new
  // sign-in helps then, so the caller gets that error and not the 401 that started the refresh.
  transport->reply(401).reply(ScriptedReply::json(400, R"({"error":"invalid_grant"})"));
  try {
    fetchBytes(fetcher, kDrive, 0, 1);
    FAIL() << "the refresh error must surface";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::reauthenticationRequired(ProviderKind::googleDrive));
  }
}

TEST_F(RangeFetcherTest, TransportErrorsAreClassified) {
  transport->fail(TransportError(TransportError::Code::notConnectedToInternet));
  // The inner catch checks which CloudError it is and throws it again, so that the macro can still
  // see that something was thrown. Catching without the rethrow would fail the test.
  EXPECT_THROW(
      try { fetchBytes(fetcher, kDropbox, 0, 1); } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::offline());
        throw;
      },
      CloudError);
  // A timeout is not taken as being offline: it leaves fetch as the TransportError it was, so
  // callers have to expect both types.
  transport->fail(TransportError(TransportError::Code::timedOut));
  EXPECT_THROW(fetchBytes(fetcher, kDropbox, 0, 1), TransportError);
}

// The same rules over the real transport, against a server on 127.0.0.1.
class RangeFetcherOverCurlTest : public ::testing::Test {
 protected:
  // The file is added after the members are built, so link has already asked for its address by
  // then. The file only has to exist once the first request arrives.
  RangeFetcherOverCurlTest() { server.addFile("f", kSize); }

  static constexpr std::int64_t kSize = 8 * 1024 * 1024;
  ScopedEnvironment env;
  FakeFileServer server;
  std::shared_ptr<HttpTransport> curl = std::make_shared<CurlTransport>();
  // Token requests would go to a scripted transport with nothing queued. The link needs no token,
  // so none of these tests expects a refresh.
  RangeFetcher fetcher{makeClient(curl, std::make_shared<ScriptedTransport>()), ContentLocationCache::create()};
  ContentLocation link{server.fileURL("f"), false, std::nullopt};
};

TEST_F(RangeFetcherOverCurlTest, ReadsRanges) {
  EXPECT_EQ(fetchBytes(fetcher, link, 0, 1).bytes, FakeFileServer::bytes(0, 1));
  EXPECT_EQ(fetchBytes(fetcher, link, 1'000'000, 300'000).bytes, FakeFileServer::bytes(1'000'000, 300'000));
  // Only 10 of the 100 bytes asked for exist here. A short answer at the end of the file is plain
  // data, and the count tells the caller how much it got.
  EXPECT_EQ(fetchBytes(fetcher, link, kSize - 10, 100).bytes, FakeFileServer::bytes(kSize - 10, 10));
  EXPECT_EQ(fetchBytes(fetcher, link, kSize, 100).bytes, "");  // 416
}

TEST_F(RangeFetcherOverCurlTest, AServerThatIgnoresRangeIsCutOffAfterTheRange) {
  server.addFault("f", FakeFileServer::Fault{.kind = FakeFileServer::Fault::Kind::ignoreRange});
  EXPECT_EQ(fetchBytes(fetcher, link, 0, 100'000).bytes, FakeFileServer::bytes(0, 100'000));
  // A fault is used up by one request, so it is added again for the second fetch. At offset 0 the
  // start of a whole-file reply is what was asked for; at offset 5 it is not, and the fetch must
  // throw.
  server.addFault("f", FakeFileServer::Fault{.kind = FakeFileServer::Fault::Kind::ignoreRange});
  try {
    fetchBytes(fetcher, link, 5, 10);
    FAIL() << "a whole file at another offset must be refused";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::unsupported);
  }
}

TEST_F(RangeFetcherOverCurlTest, ShiftedAndTruncatedRepliesAreNeverData) {
  // The reply comes from 4,096 bytes away from the 8,192 asked for, yet it has a success status
  // and a plausible length. Returning it would put wrong bytes into a cache or a copy without a
  // trace.
  server.addFault("f", FakeFileServer::Fault{.kind = FakeFileServer::Fault::Kind::shiftedRange, .shift = 4096});
  try {
    fetchBytes(fetcher, link, 8192, 1000);
    FAIL() << "bytes from another place must be refused";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::invalidResponse);
  }
  server.addFault("f", FakeFileServer::Fault{.kind = FakeFileServer::Fault::Kind::truncatedBody, .bytes = 500'000});
  // A connection lost in the middle of the body is classified like any lost connection.
  try {
    fetchBytes(fetcher, link, 0, 1'000'000);
    FAIL() << "a truncated body must not be returned";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::offline());
  }
}

TEST_F(RangeFetcherOverCurlTest, BytesAreHandedOnAsTheyLandAndACutBodyStaysAnError) {
  Arrivals whole;
  std::string buffer(3'000'000, '\0');
  const auto outcome = fetcher.fetch(link, 1'000'000, std::span<char>(buffer), whole.sink());
  EXPECT_EQ(outcome.count, 3'000'000);
  EXPECT_EQ(buffer, FakeFileServer::bytes(1'000'000, 3'000'000));
  // More than one report shows that the bytes are announced during the transfer and not once at
  // its end. The totals may repeat but never fall, and the last one equals the returned count.
  ASSERT_GT(whole.counts.size(), 1u);
  EXPECT_TRUE(std::is_sorted(whole.counts.begin(), whole.counts.end()));
  EXPECT_EQ(whole.counts.back(), 3'000'000);

  // What landed before the connection was lost is the file's; the fetch still fails.
  server.addFault("f", FakeFileServer::Fault{.kind = FakeFileServer::Fault::Kind::truncatedBody, .bytes = 500'000});
  Arrivals cut;
  // The buffer still holds the first fetch's bytes, from offset 1,000,000 on, so the comparison
  // below is about what this fetch wrote before it failed.
  EXPECT_THROW(fetcher.fetch(link, 0, std::span<char>(buffer), cut.sink()), CloudError);
  // This has to be an ASSERT: back() on an empty vector is undefined.
  ASSERT_FALSE(cut.counts.empty());
  // The last report may be below 500,000, as the connection can be lost before the final piece has
  // been announced. What was announced must match the file all the same.
  EXPECT_LE(cut.counts.back(), 500'000);
  EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(cut.counts.back())),
            FakeFileServer::bytes(0, cut.counts.back()));
}

TEST_F(RangeFetcherOverCurlTest, AnExpiredLinkAndABusyServer) {
  // A 410 on this link gives an outcome, not an exception: the caller is expected to get a new
  // link and try again, as it waits and tries again after the 429 below.
  server.addFault("f", FakeFileServer::Fault::withStatus(410));
  EXPECT_EQ(fetchBytes(fetcher, link, 0, 1).kind, Kind::linkExpired);
  server.addFault("f", FakeFileServer::Fault::withStatus(429, {{"Retry-After", "2"}}));
  const auto busy = fetchBytes(fetcher, link, 0, 1);
  EXPECT_EQ(busy.kind, Kind::retryAfter);
  EXPECT_EQ(busy.delay, 2);
}

}  // namespace
}  // namespace qm
