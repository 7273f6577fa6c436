// The change feed: delta links as change tokens, item lookups and the root's real id.

#include <gtest/gtest.h>

#include "tests/QuillmereKit/Providers/OneDrive/OneDriveTestSupport.h"

namespace qm::testing {
namespace {

using Json = nlohmann::json;
using OneDriveChangesTest = ScriptedOneDrive;

// The token is the delta link itself, kept whole. The first call finds it on its first page and
// needs one request. The second is handed a next link first, requests it exactly as it came and
// takes the delta link from the page behind it.
TEST_F(OneDriveChangesTest, LatestTokenFollowsNextLinksToTheDeltaLink) {
  const std::string next = graph("/me/drive/root/delta?token=p2");
  const std::string delta = graph("/me/drive/root/delta?token=latest-1");
  replyJson(graphPage(Json::array(), std::nullopt, delta));
  EXPECT_EQ(provider_.latestChangeToken(), delta);
  ASSERT_EQ(transport_->requestCount(), 1u);
  EXPECT_EQ(transport_->request(0).url, graph("/me/drive/root/delta?token=latest"));
  EXPECT_EQ(transport_->request(0).header("Authorization"), "Bearer tok-1");

  // The entry on this page plays no part in the result: the walk reads the links and passes over
  // the items.
  replyJson(graphPage({graphItem("A!1", "a", "R")}, next));
  replyJson(graphPage(Json::array(), std::nullopt, delta));
  EXPECT_EQ(provider_.latestChangeToken(), delta);
  ASSERT_EQ(transport_->requestCount(), 3u);
  // The count spans both calls: request 0 is the whole first call, request 1 starts the second at
  // token=latest again, and request 2 is its next link.
  EXPECT_EQ(transport_->request(2).url, next);
}

TEST_F(OneDriveChangesTest, LatestTokenFailures) {
  struct Case {
    const char* what;
    Json reply;
    CloudError::Case expected;
  };
  // A usable page is a collection with a link into Graph. The first row is a proper page that
  // leads nowhere; the last spells its array "values", so it is no page at all.
  const Case cases[] = {
      {"neither link", graphPage(Json::array()), CloudError::Case::invalidResponse},
      {"delta link elsewhere", graphPage(Json::array(), std::nullopt, "https://evil.example/v1.0/me/drive/root/delta"),
       CloudError::Case::invalidResponse},
      {"next link elsewhere", graphPage(Json::array(), "https://evil.example/v1.0/next"), CloudError::Case::invalidResponse},
      {"not a collection", Json{{"values", Json::array()}}, CloudError::Case::invalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = transport_->requestCount();
    replyJson(c.reply);
    const auto error = cloudErrorOf([&] { provider_.latestChangeToken(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.expected);
    // One request per case: a link to another host is refused as soon as it is read, before
    // anything is sent there.
    EXPECT_EQ(transport_->requestCount(), before + 1);
  }
  // The table compares kinds only, so the text for a page with neither link is pinned here.
  replyJson(graphPage(Json::array()));
  EXPECT_EQ(cloudErrorOf([&] { provider_.latestChangeToken(); }),
            CloudError::invalidResponse("OneDrive didn't return a delta link."));
}

// A service that hands out a next link again would be asked for the same pages for ever.
TEST_F(OneDriveChangesTest, ARepeatedNextLinkEndsTheWalkAsAnInvalidResponse) {
  const CloudError repeated = CloudError::invalidResponse("The service repeated a page of its listing.");
  const std::string p2 = graph("/me/drive/root/delta?token=p2");
  const std::string p3 = graph("/me/drive/root/delta?token=p3");
  replyJson(graphPage(Json::array(), p2));
  replyJson(graphPage(Json::array(), p3));
  // The page at p3 points back to p2, not to itself, so comparing a link with the current page
  // alone would miss the loop. By now latest, p2 and p3 have been requested; a fourth request is
  // never sent.
  replyJson(graphPage(Json::array(), p2));
  EXPECT_EQ(cloudErrorOf([&] { provider_.latestChangeToken(); }), repeated);
  EXPECT_EQ(transport_->requestCount(), 3u);

  // A call to changes reads one page, so here the loop is a page whose next link equals the token
  // that asked for it. Returned as nextToken, it would send the caller back to the same page.
  replyJson(graphPage(Json::array(), p2));
  replyJson({{"id", "R!101"}});
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes(p2); }), repeated);
}

// A token comes back from outside the process: one that is not a link into Graph is never requested.
TEST_F(OneDriveChangesTest, ATokenThatIsNoGraphLinkHasExpired) {
  // The last three look like delta links but differ in one part each: the host, the scheme, or the
  // API version in the path. They end in the same error as a 410 from the service.
  for (const char* token : {"", "not a url", "https://evil.example/v1.0/me/drive/root/delta?token=1",
                            "http://graph.microsoft.com/v1.0/me/drive/root/delta?token=1",
                            "https://graph.microsoft.com/beta/me/drive/root/delta?token=1"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(cloudErrorOf([&] { provider_.changes(token); }), CloudError::changeTokenExpired());
  }
  EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST_F(OneDriveChangesTest, APageSortsEntriesIntoUpdatesAndDeletionsAndSkipsTheRoot) {
  const std::string token = graph("/me/drive/root/delta?token=t1");
  const std::string delta = graph("/me/drive/root/delta?token=t2");
  // Five entries, three outcomes. R!101 matches the id that the root lookup returns and is
  // skipped, X!9 is reported as deleted although it has no name, and A!1 and F!1 become updates in
  // page order. N!1 has an id but neither a name nor a deletion mark, so it appears in neither
  // list.
  replyJson(graphPage({graphItem("R!101", "root", "", true), {{"id", "X!9"}, {"deleted", {{"state", "deleted"}}}},
                       graphItem("A!1", "a.txt", "R!101"), graphItem("F!1", "New", "R!101", true), {{"id", "N!1"}}},
                      std::nullopt, delta));
  // Replies are used in the order they are queued: the page is requested first, the root's id
  // after it.
  replyJson({{"id", "R!101"}});
  const ChangeBatch batch = provider_.changes(token);
  ASSERT_EQ(batch.updated.size(), 2u);
  EXPECT_EQ(batch.updated[0].remoteID, "A!1");
  EXPECT_EQ(batch.updated[0].parentIDs, std::vector<std::string>{"R!101"});
  EXPECT_EQ(batch.updated[1].remoteID, "F!1");
  EXPECT_TRUE(batch.updated[1].isFolder);
  EXPECT_EQ(batch.deletedIDs, std::vector<std::string>{"X!9"});
  EXPECT_TRUE(batch.deletedPaths.empty());
  EXPECT_EQ(batch.nextToken, delta);
  EXPECT_FALSE(batch.hasMore);
  ASSERT_EQ(transport_->requestCount(), 2u);
  EXPECT_EQ(transport_->request(0).url, token);
  EXPECT_EQ(transport_->request(0).header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(transport_->request(1).url, graph("/me/drive/root?%24select=id"));

  // The root id is cached; a page with both links continues with the next one.
  const std::string next = graph("/me/drive/root/delta?token=t3");
  // The next link must win over the delta link, or the pages still to come would be lost. The
  // count rises from 2 to 3 because only the page is fetched, not the root's id again.
  replyJson(graphPage(Json::array(), next, delta));
  const ChangeBatch more = provider_.changes(delta);
  EXPECT_EQ(more.nextToken, next);
  EXPECT_TRUE(more.hasMore);
  EXPECT_EQ(transport_->requestCount(), 3u);
}

TEST_F(OneDriveChangesTest, FailuresOfTheDeltaRequest) {
  struct Case {
    const char* what;
    int status;
    Json body;
    std::optional<CloudError> expected;  // none: an invalidResponse of any text
  };
  const Case cases[] = {
      {"410 means the token expired", 410, Json{{"error", {{"code", "resyncRequired"}, {"message", "Resync"}}}},
       CloudError::changeTokenExpired()},
      {"404 is not found, not expiry", 404, Json{{"error", {{"code", "itemNotFound"}}}}, CloudError::notFound()},
      {"other statuses pass through", 500, Json{{"error", {{"code", "generalException"}, {"message", "m"}}}},
       CloudError::http(500, "m")},
      {"page without links", 200, graphPage(Json::array()),
       CloudError::invalidResponse("OneDrive didn't return a delta link.")},
      {"next link elsewhere", 200, graphPage(Json::array(), "https://evil.example/v1.0/x"), std::nullopt},
  };
  // Looking the root up first caches its id, so each case below uses exactly one reply, the one
  // for its delta request.
  replyJson({{"id", "R!101"}});
  provider_.rootParentID();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replyJson(c.body, c.status);
    const auto error = cloudErrorOf([&] { provider_.changes(graph("/me/drive/root/delta?token=t1")); });
    ASSERT_TRUE(error);
    if (c.expected) {
      EXPECT_EQ(*error, *c.expected);
    } else {
      EXPECT_EQ(error->kind(), CloudError::Case::invalidResponse);
    }
  }
}

TEST_F(OneDriveChangesTest, ARootLookupFailureReturnsNoBatch) {
  // The page itself is good and has its delta link; only the lookup after it fails. The error must
  // reach the caller, since a batch returned here would move the token past A!1. The reply has no
  // message, so the text expected is the provider's own.
  replyJson(graphPage({graphItem("A!1", "a", "R")}, std::nullopt, graph("/me/drive/root/delta?token=t2")));
  replyJson({{"error", {{"code", "accessDenied"}}}}, 403);
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes(graph("/me/drive/root/delta?token=t1")); }),
            CloudError::http(403, "You don't have permission to change this item."));
}

TEST_F(OneDriveChangesTest, FetchItem) {
  replyJson({{"id", "R!101"}, {"name", "root"}, {"folder", {{"childCount", 3}}}});
  // The alias "root" is addressed as /me/drive/root, not as an entry under items, and the item
  // returned carries the real id instead of the alias.
  const CloudItem root = provider_.fetchItem("root");
  EXPECT_EQ(root.remoteID, "R!101");
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(transport_->request(0).url, graph(std::string("/me/drive/root?") + kItemSelect));

  // An item marked deleted, or one without a name, counts as gone even when the lookup itself
  // succeeds, so callers see the same notFound as for the 404 below.
  for (const Json& gone : {Json{{"id", "A!1"}, {"name", "a"}, {"deleted", Json::object()}}, Json{{"id", "A!1"}}}) {
    replyJson(gone);
    EXPECT_EQ(cloudErrorOf([&] { provider_.fetchItem("A!1"); }), CloudError::notFound());
  }
  replyJson({{"error", {{"code", "itemNotFound"}}}}, 404);
  EXPECT_EQ(cloudErrorOf([&] { provider_.fetchItem("A!1"); }), CloudError::notFound());
}

}  // namespace
}  // namespace qm::testing
