// Copies: the start request, then the monitor polled once a second until it reports an outcome.

#include <gtest/gtest.h>

#include "Platform/Task.h"
#include "tests/QuillmereKit/Providers/OneDrive/OneDriveTestSupport.h"

namespace qm::testing {
namespace {

using Json = nlohmann::json;
using OneDriveCopyTest = ScriptedOneDrive;

// Polls are expected at exactly this string, and they carry no token. The address is https for a
// reason: the same address over http is one of the locations the provider declines to follow
// further down.
constexpr const char* kMonitor = "https://monitor.example/jobs/1";

HttpHeaders locatedAt(const std::string& url) { return HttpHeaders{{"Location", url}}; }

// Only the place where a drive id can be found changes between cases, and the expected
// parentReference shows the order of choice. With d-item on the file and d-dest on the folder,
// d-dest is sent; with only d-item known, that is sent; with neither, the driveId key is left out
// altogether.
TEST_F(OneDriveCopyTest, StartRequestNamesTheDestinationAndTheDrive) {
  struct Case {
    const char* what;
    CloudItem item;
    CloudItem destination;
    Json parentReference;
  };
  const Case cases[] = {
      {"destination's drive", oneDriveItem("A!5", "a.txt", false, "d-item"), oneDriveItem("F!2", "F", true, "d-dest"),
       Json{{"id", "F!2"}, {"driveId", "d-dest"}}},
      {"item's drive", oneDriveItem("A!5", "a.txt", false, "d-item"), oneDriveItem("F!2", "F", true),
       Json{{"id", "F!2"}, {"driveId", "d-item"}}},
      {"no drive", oneDriveItem("A!5", "a.txt"), oneDriveItem("F!2", "F", true), Json{{"id", "F!2"}}},
      {"a folder, the same way", oneDriveItem("G!7", "Photos", true), oneDriveItem("F!2", "F", true),
       Json{{"id", "F!2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture and its transport last for the whole loop, so each case counts from here: index
    // before is its own start request.
    const size_t before = transport_->requestCount();
    transport_->reply(202);  // no monitor: the copy is accepted and not followed
    EXPECT_EQ(provider_.copy(c.item, c.destination), std::nullopt);
    ASSERT_EQ(transport_->requestCount(), before + 1);
    const SentRequest start = transport_->request(before);
    EXPECT_EQ(start.method, "POST");
    // The conflict rule travels in the query, its @ encoded as %40, while the ! in the id stays as
    // it is.
    EXPECT_EQ(start.url, graph("/me/drive/items/" + c.item.remoteID + "/copy?%40microsoft.graph.conflictBehavior=rename"));
    EXPECT_EQ(start.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(start.header("Content-Type"), "application/json");
    // Comparing parsed JSON ignores key order but not extra keys, so a driveId sent as null would
    // fail the "no drive" case.
    EXPECT_EQ(Json::parse(start.body), (Json{{"parentReference", c.parentReference}, {"name", c.item.name}}));
  }
  EXPECT_TRUE(sleeper_->recorded().empty());
}

// A destination of "root" costs one more request: reply 0 answers the lookup of the real id, and
// reply 1 accepts the copy. The two must be queued in that order.
TEST_F(OneDriveCopyTest, CopyingIntoTheRootSendsItsRealId) {
  replyJson({{"id", "R!101"}});
  transport_->reply(202);
  provider_.copy(oneDriveItem("A!5", "a.txt"), provider_.rootFolder());
  EXPECT_EQ(Json::parse(transport_->request(1).body)["parentReference"], (Json{{"id", "R!101"}}));
}

// What the monitor says, poll by poll, and how the copy ends.
TEST_F(OneDriveCopyTest, MonitorTable) {
  struct Case {
    const char* what;
    std::vector<ScriptedReply> polls;
    std::optional<CloudError> error;  // none: the copy returns absent
  };
  // The body decides the outcome, not the HTTP code: an empty object sent with 200 still counts as
  // unfinished, and only "completed" ends the copy without an error.
  const auto status = [](Json body, int code = 200) { return ScriptedReply::json(code, body.dump()); };
  // Two kinds of failure differ here. A job that reports failed, cancelled or deleteFailed arrives
  // with HTTP 200 and becomes http 500, with the service's message if there is one. A poll that
  // itself fails, such as the 404 with itemNotFound, goes through the ordinary error mapping and
  // becomes notFound.
  const Case cases[] = {
      {"completes after two unfinished polls",
       {status({{"status", "inProgress"}}, 202), status({{"status", "waiting"}}, 202),
        status({{"status", "completed"}, {"resourceId", "N!1"}})},
       std::nullopt},
      {"a reply that is not a status counts as unfinished",
       {ScriptedReply{200, {}, "<html>busy</html>"}, status({{"status", "completed"}})}, std::nullopt},
      {"no status counts as unfinished", {status(Json::object()), status({{"status", "completed"}})}, std::nullopt},
      {"failed without a message", {status({{"status", "failed"}})},
       CloudError::http(500, "OneDrive couldn't finish the copy.")},
      {"failed with the service's message",
       {status({{"status", "failed"}, {"error", {{"code", "nameAlreadyExists"}, {"message", "Name taken."}}}})},
       CloudError::http(500, "Name taken.")},
      {"cancelled", {status({{"status", "cancelled"}})}, CloudError::http(500, "OneDrive couldn't finish the copy.")},
      {"delete failed", {status({{"status", "deleteFailed"}})},
       CloudError::http(500, "OneDrive couldn't finish the copy.")},
      {"a failing poll ends the copy",
       {status({{"status", "inProgress"}}, 202), status({{"error", {{"code", "itemNotFound"}}}}, 404)},
       CloudError::notFound()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = transport_->requestCount();
    const size_t sleepsBefore = sleeper_->recorded().size();
    transport_->reply(202, "", locatedAt(kMonitor));
    for (const auto& poll : c.polls) transport_->reply(poll);
    // Serves both outcomes: when copy throws, the exception leaves before the comparison is made,
    // and cloudErrorOf picks it up.
    const auto run = [&] { EXPECT_EQ(provider_.copy(oneDriveItem("A!5", "a.txt"), oneDriveItem("F!2", "F", true)), std::nullopt); };
    if (c.error) {
      EXPECT_EQ(cloudErrorOf(run), *c.error);
    } else {
      run();
    }
    // One start plus every scripted poll, so stopping early and polling once too often both fail.
    // Three polls make four requests.
    ASSERT_EQ(transport_->requestCount(), before + 1 + c.polls.size());
    for (size_t i = 0; i < c.polls.size(); ++i) {
      const SentRequest poll = transport_->request(before + 1 + i);
      EXPECT_EQ(poll.method, "GET");
      EXPECT_EQ(poll.url, kMonitor);
      EXPECT_FALSE(poll.header("Authorization")) << "the monitor carries its own authorisation";
    }
    const auto sleeps = sleeper_->recorded();
    // Only the sleeps added by this case are compared. Three polls must give {1.0, 1.0, 1.0}: one
    // wait for each poll, the first included, and none after the final answer.
    EXPECT_EQ(std::vector<double>(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end()),
              std::vector<double>(c.polls.size(), 1.0));
  }
}

TEST_F(OneDriveCopyTest, AMonitorThatNeverFinishesIsPolled600Times) {
  // The queued reply serves the start request; the handler set next answers every poll after it
  // with the same unfinished status.
  transport_->reply(202, "", locatedAt(kMonitor));
  transport_->setHandler([](const SentRequest&) {
    return ScriptedReply::json(202, R"({"status": "inProgress", "percentageComplete": 50.0})");
  });
  // Giving up is an error of its own, 504, and its message says that the copy may still finish on
  // the service.
  EXPECT_EQ(cloudErrorOf([&] { provider_.copy(oneDriveItem("A!5", "a"), oneDriveItem("F!2", "F", true)); }),
            CloudError::http(504, "OneDrive is still copying. The copy will appear when it finishes."));
  // One start and 600 polls. With a second's wait for each poll, that is a limit of ten minutes,
  // recorded by the scripted sleeper.
  EXPECT_EQ(transport_->requestCount(), 601u);
  EXPECT_EQ(sleeper_->recorded().size(), 600u);
}

// Plain http, text that is no URL and an empty Location are all treated like a missing monitor:
// the accepted copy returns absent, with no poll and no wait.
TEST_F(OneDriveCopyTest, AMonitorThatMayNotBeFetchedIsNotFollowed) {
  for (const char* location : {"http://monitor.example/jobs/1", "not a url", ""}) {
    SCOPED_TRACE(location);
    const size_t before = transport_->requestCount();
    transport_->reply(202, "", locatedAt(location));
    EXPECT_EQ(provider_.copy(oneDriveItem("A!5", "a"), oneDriveItem("F!2", "F", true)), std::nullopt);
    EXPECT_EQ(transport_->requestCount(), before + 1);
  }
  EXPECT_TRUE(sleeper_->recorded().empty());
}

// The start request's error is mapped before any monitor is looked for, so the caller sees
// quotaExceeded rather than a bare 507.
TEST_F(OneDriveCopyTest, AFailedStartIsThrownAsMapped) {
  replyJson({{"error", {{"code", "quotaLimitReached"}, {"message", "full"}}}}, 507);
  EXPECT_EQ(cloudErrorOf([&] { provider_.copy(oneDriveItem("A!5", "a"), oneDriveItem("F!2", "F", true)); }),
            CloudError::quotaExceeded());
}

TEST_F(OneDriveCopyTest, CancellationDuringTheWaitEndsTheCopy) {
  // A real sleeper, so that the wait itself observes the cancellation (it ends at once).
  OneDriveProvider provider(oneDriveAccount(), tokens_,
                            OneDriveProvider::Options{.transport = transport_, .sleeper = Sleeper::real(), .clock = clock_});
  std::stop_source stop;
  // The stop is requested while the start request is being answered, so the copy has already been
  // sent when the cancellation arrives.
  transport_->reply(ScriptedReply{202, locatedAt(kMonitor), ""}, [&](const SentRequest&) { stop.request_stop(); });
  // copy takes no token as an argument; it finds the cancellation through this scope, which
  // therefore has to be alive during the call.
  const TaskScope scope(stop.get_token());
  EXPECT_THROW(provider.copy(oneDriveItem("A!5", "a"), oneDriveItem("F!2", "F", true)), CancellationError);
  // Only the start request went out: the wait comes before the first poll, and it threw.
  EXPECT_EQ(transport_->requestCount(), 1u);
}

}  // namespace
}  // namespace qm::testing
