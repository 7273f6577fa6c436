// The range answers and fault bookkeeping of the fakes, seen through the file server: every fake serves
// its bytes and consumes its faults the same way, and the range readers' tests depend on both.

#include "QuillmereDemoCloud/Fakes/FakeFileServer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qm::testing {
namespace {

using Fault = FakeFileServer::Fault;

constexpr std::int64_t kSize = 1000;

class FakeFileServerTest : public ::testing::Test {
 protected:
  FakeFileServerTest() { server.addFile("f", kSize); }

  httplib::Result get(const std::string& range = {}) {
    httplib::Client client(server.baseURL());
    httplib::Headers headers;
    if (!range.empty()) headers.emplace("Range", range);
    return client.Get("/files/f", headers);
  }

  FakeFileServer server;
};

TEST_F(FakeFileServerTest, AnswersOneRangeAndIgnoresSeveral) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::int64_t first;
    std::int64_t length;
  };
  const Case cases[] = {
      {"", 200, "", 0, kSize},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},  // cut at the end
      {"bytes=995-", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=-3", 206, "bytes 997-999/1000", 997, 3},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, kSize},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, kSize},  // several ranges: ignored
      // A Range httplib cannot parse ("bytes=20-10", "items=0-1") it answers 416 itself, before any route.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto result = get(c.range);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("Content-Range"), c.contentRange);
    EXPECT_TRUE(result->body == FakeFileServer::bytes(c.first, c.length));
  }
}

TEST_F(FakeFileServerTest, FaultsWearOutAfterTheirCountAndMatchTheirRangeStart) {
  server.addFault("f", Fault::withStatus(503).times(2));
  server.addFault("f", Fault{.match = {.rangeStart = 100}, .kind = Fault::Kind::shortReply, .bytes = 4});
  EXPECT_EQ(get()->status, 503);
  EXPECT_EQ(get("bytes=100-199")->status, 503);  // the first fault added is taken first
  EXPECT_EQ(server.pendingFaults("f"), 1u);
  EXPECT_EQ(get("bytes=0-9")->body, FakeFileServer::bytes(0, 10));  // starts elsewhere: untouched
  const auto shortened = get("bytes=100-199");
  EXPECT_EQ(shortened->get_header_value("Content-Range"), "bytes 100-103/1000");
  EXPECT_EQ(shortened->body, FakeFileServer::bytes(100, 4));
  EXPECT_EQ(server.pendingFaults("f"), 0u);

  server.addFault("f", Fault::withStatus(500).times(Fault::kEveryRequest));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get()->status, 500);
  EXPECT_EQ(server.pendingFaults("f"), 1u);

  EXPECT_THROW(server.addFault("f", Fault::withStatus(500).times(0)), std::invalid_argument);
  EXPECT_THROW(server.addFault("f", Fault::withStatus(500).times(-2)), std::invalid_argument);
}

TEST_F(FakeFileServerTest, DamagedBodiesAreCutOrPacedButAnnouncedWhole) {
  server.addFault("f", {.kind = Fault::Kind::truncatedBody, .bytes = 10});
  EXPECT_FALSE(get("bytes=0-99"));  // the connection drops before the announced 100 bytes

  server.addFault("f",
                  {.kind = Fault::Kind::slowBody, .pacing = {.pieceBytes = 7, .pause = std::chrono::milliseconds(1)}});
  const auto slow = get("bytes=3-52");
  EXPECT_EQ(slow->status, 206);
  EXPECT_EQ(slow->body, FakeFileServer::bytes(3, 50));

  server.addFault("f", {.kind = Fault::Kind::shiftedRange, .shift = 995});
  const auto shifted = get("bytes=0-9");
  EXPECT_EQ(shifted->get_header_value("Content-Range"), "bytes 995-999/1000");  // moved, clamped at the end
  EXPECT_EQ(shifted->body, FakeFileServer::bytes(995, 5));
}

}  // namespace
}  // namespace qm::testing
