// Profile, quota, listing, search, creation, rename, move, delete and the whole-drive walk, on the wire.

#include <gtest/gtest.h>

#include "Platform/Task.h"
#include "tests/QuillmereKit/Providers/OneDrive/OneDriveTestSupport.h"
#include "tests/support/LogLines.h"

namespace qm::testing {
namespace {

using Json = nlohmann::json;
using OneDriveMetadataTest = ScriptedOneDrive;

// One request per operation: method, URL with its encoded query names, JSON body and headers.
TEST_F(OneDriveMetadataTest, RequestsOnTheWire) {
  struct Case {
    const char* what;
    std::function<void(OneDriveProvider&)> call;
    // A null reply stands for an operation answered with 204 and no body, as delete is.
    Json reply;
    const char* method;
    std::string url;
    // Absent means that the request must have no body at all, not an empty JSON object.
    std::optional<Json> body;
  };
  const CloudItem file = oneDriveItem("A!5", "a.txt");
  const CloudItem folder = oneDriveItem("F!2", "Folder", true);
  const Json me = {{"id", "u1"}, {"displayName", "Avery"}, {"mail", "avery@example.com"}};
  // Answers rename, move and fetch alike. Its name need not match the new one, because only
  // requests are checked here, but it must map to an item, since a reply without a name would be
  // refused.
  const Json item = graphItem("A!5", "a.txt", "F!2");
  const Json emptyPage = graphPage(Json::array());
  const std::string pageQuery = std::string("?") + kItemSelect + "&%24top=200";
  // A page token is a whole link. One on the Graph host is requested character for character, with
  // its $ unencoded; "garbage" or a link to another host is dropped and the folder is listed from
  // its first page. In a search the apostrophe is doubled before encoding, so "Bob's" becomes
  // "Bob''s" and then "Bob%27%27s". Creating in the root addresses it directly and needs no lookup
  // of its id, unlike a move into it.
  const Case cases[] = {
      {"profile", [](auto& p) { p.fetchProfile(); }, me, "GET",
       graph("/me?%24select=id%2CdisplayName%2Cmail%2CuserPrincipalName"), std::nullopt},
      {"quota", [](auto& p) { p.fetchQuota(); }, Json{{"quota", {{"used", 1}}}}, "GET",
       graph("/me/drive?%24select=quota"), std::nullopt},
      {"list root", [&](auto& p) { p.list(p.rootFolder(), std::nullopt); }, emptyPage, "GET",
       graph("/me/drive/root/children" + pageQuery), std::nullopt},
      {"list folder", [&](auto& p) { p.list(folder, std::nullopt); }, emptyPage, "GET",
       graph("/me/drive/items/F!2/children" + pageQuery), std::nullopt},
      {"list next page", [&](auto& p) { p.list(folder, graph("/me/drive/items/F!2/children?$skiptoken=X")); },
       emptyPage, "GET", graph("/me/drive/items/F!2/children?$skiptoken=X"), std::nullopt},
      {"token that is no link restarts", [&](auto& p) { p.list(folder, std::string("garbage")); }, emptyPage,
       "GET", graph("/me/drive/items/F!2/children" + pageQuery), std::nullopt},
      {"token elsewhere restarts",
       [&](auto& p) { p.list(folder, std::string("https://evil.example/v1.0/me/drive/items/F!2/children")); },
       emptyPage, "GET", graph("/me/drive/items/F!2/children" + pageQuery), std::nullopt},
      {"search doubles apostrophes", [](auto& p) { p.search("Bob's plan/2024"); }, emptyPage, "GET",
       graph("/me/drive/root/search(q='Bob%27%27s%20plan%2F2024')" + pageQuery), std::nullopt},
      {"create folder", [&](auto& p) { p.createFolder("New Folder", folder); }, graphItem("N!1", "New Folder", "F!2", true),
       "POST", graph("/me/drive/items/F!2/children"),
       Json{{"name", "New Folder"}, {"folder", Json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}}},
      {"create folder in root", [&](auto& p) { p.createFolder("N", p.rootFolder()); }, graphItem("N!1", "N", "R", true),
       "POST", graph("/me/drive/root/children"),
       Json{{"name", "N"}, {"folder", Json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}}},
      {"rename", [&](auto& p) { p.rename(file, "b.txt"); }, item, "PATCH", graph("/me/drive/items/A!5"),
       Json{{"name", "b.txt"}}},
      {"move", [&](auto& p) { p.move(file, folder); }, item, "PATCH", graph("/me/drive/items/A!5"),
       Json{{"parentReference", {{"id", "F!2"}}}}},
      {"delete", [&](auto& p) { p.deleteItem(file); }, Json(), "DELETE", graph("/me/drive/items/A!5"), std::nullopt},
      {"fetch item", [](auto& p) { p.fetchItem("A!5"); }, item, "GET",
       graph(std::string("/me/drive/items/A!5?") + kItemSelect), std::nullopt},
      {"fetch an id with reserved characters", [](auto& p) { p.fetchItem("a/b?c"); }, item, "GET",
       graph(std::string("/me/drive/items/a%2Fb%3Fc?") + kItemSelect), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one transport, so each finds its own request by the count taken before its
    // call.
    const size_t before = transport_->requestCount();
    if (c.reply.is_null()) {
      transport_->reply(204);
    } else {
      replyJson(c.reply);
    }
    c.call(provider_);
    // Exactly one request per operation; a hidden lookup or a second page would fail here, before
    // the wrong request is examined.
    ASSERT_EQ(transport_->requestCount(), before + 1);
    const SentRequest request = transport_->request(before);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(request.idleTimeoutSeconds, 60);
    EXPECT_EQ(request.deadlineSeconds, 60);
    if (c.body) {
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      EXPECT_EQ(Json::parse(request.body), *c.body);
    } else {
      EXPECT_FALSE(request.hasBody);
    }
  }
}

TEST_F(OneDriveMetadataTest, ProfileFallsBackFromMailToPrincipalNameToEmpty) {
  replyJson({{"id", "u1"}, {"userPrincipalName", "avery@contoso.com"}, {"displayName", "Avery"}});
  EXPECT_EQ(provider_.fetchProfile(), (AccountProfile{"u1", "avery@contoso.com", "Avery"}));
  replyJson({{"id", "u1"}, {"userPrincipalName", "avery@contoso.com"}});
  EXPECT_EQ(provider_.fetchProfile(), (AccountProfile{"u1", "avery@contoso.com", "avery@contoso.com"}));
  replyJson({{"id", "u1"}});
  EXPECT_EQ(provider_.fetchProfile(), (AccountProfile{"u1", "", ""}));
}

TEST_F(OneDriveMetadataTest, QuotaWithoutFiguresIsZeroUsedAndNoTotal) {
  // A drive without a quota object is not an error: used becomes 0 and the total stays absent,
  // which is different from a total of 0.
  replyJson(Json::object());
  EXPECT_EQ(provider_.fetchQuota(), (StorageQuota{0, std::nullopt}));
  replyJson({{"quota", {{"used", 5}, {"total", 100}, {"remaining", 95}}}});
  EXPECT_EQ(provider_.fetchQuota(), (StorageQuota{5, 100}));
}

// Of four entries, B is deleted and C has no name, so A and D remain in the order sent. The page
// also carries a delta link, which a listing does not use: only the next link becomes the page
// token.
TEST_F(OneDriveMetadataTest, ListingLeavesOutDeletedAndNamelessEntriesAndKeepsTheNextLink) {
  const std::string next = graph("/me/drive/root/children?$skiptoken=2");
  replyJson(graphPage({graphItem("A!1", "a", "R"), {{"id", "B!1"}, {"name", "b"}, {"deleted", Json::object()}},
                       {{"id", "C!1"}}, graphItem("D!1", "d", "R", true)},
                      next, graph("/me/drive/root/delta?token=ignored")));
  const CloudPage page = provider_.list(provider_.rootFolder(), std::nullopt);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].remoteID, "A!1");
  EXPECT_EQ(page.items[1].remoteID, "D!1");
  EXPECT_EQ(page.nextPageToken, next);

  replyJson(graphPage(Json::array()));
  // A page without a next link ends the listing, even when it was itself reached through a token.
  EXPECT_FALSE(provider_.list(provider_.rootFolder(), next).nextPageToken);
}

// One entry that cannot be decoded must not cost the rest of the page: it is left out and logged,
// and its neighbours are returned.
TEST_F(OneDriveMetadataTest, ListingLeavesOutItemsThatDoNotDecode) {
  testing::LogLines log;
  const auto skipped = [&log] { return log.messages({.level = LogLevel::error, .category = "listing"}); };
  std::string body = graphPage({graphItem("A!1", "a", "R"), graphItem("S!1", "SURROGATE", "R"),
                                graphItem("D!1", "d", "R")}).dump();
  // Half of a surrogate pair has to be written into the finished text, because the JSON library
  // would not produce that escape itself. The raw string keeps the backslash, and 9 is the length
  // of "SURROGATE".
  body.replace(body.find("SURROGATE"), 9, R"(s\ud800)");
  transport_->reply(200, body, HttpHeaders{{"Content-Type", "application/json"}});
  const CloudPage page = provider_.list(provider_.rootFolder(), std::nullopt);
  const auto lines = skipped();
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].remoteID, "A!1");
  EXPECT_EQ(page.items[1].remoteID, "D!1");
  ASSERT_EQ(lines.size(), 1u);
  // The log line names the field by its place in the reply, counted from zero: value[1] is the
  // second entry, S!1.
  EXPECT_NE(lines[0].find("\"value[1].name\""), std::string::npos) << lines[0];
}

// A next link the client would not follow with its token must not become a page token: it would come
// back, restart the listing, and the same link would be handed out again for ever.
TEST_F(OneDriveMetadataTest, ANextLinkOutsideGraphIsAnInvalidResponseNotAPageToken) {
  // Three ways to fail: another host, the Graph host over plain http, and text that is no link.
  for (const char* link : {"https://evil.example/v1.0/me/drive/root/children?$skiptoken=2",
                           "http://graph.microsoft.com/v1.0/me/drive/root/children", "not a link"}) {
    SCOPED_TRACE(link);
    replyJson(graphPage(Json::array(), std::string(link)));
    // listAll follows pages until none is left, so it is the caller that would go round for ever.
    // Each round queues just one reply, and the error must come from that first page.
    const auto error = cloudErrorOf([&] { provider_.listAll(provider_.rootFolder()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CloudError::Case::invalidResponse);
    // The message must not repeat the host of the refused link; this matters for the first of the
    // three links.
    EXPECT_EQ(std::string(error->what()).find("evil"), std::string::npos);
  }
}

// The reply offers a next link, yet only one request is made: search returns what the first page
// holds and leaves the rest.
TEST_F(OneDriveMetadataTest, SearchReadsOnlyTheFirstPage) {
  replyJson(graphPage({graphItem("A!1", "plan.txt", "R")}, graph("/me/drive/root/search(q='plan')?$skiptoken=1")));
  const auto found = provider_.search("plan");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "plan.txt");
  EXPECT_EQ(transport_->requestCount(), 1u);
}

// A successful status is not enough: the reply must also map to an item. The first reply lacks a
// name; the second has one but is marked deleted. The two operations report this with different
// messages.
TEST_F(OneDriveMetadataTest, CreateAndPatchRefuseADeletedOrNamelessReply) {
  replyJson({{"id", "N!1"}});
  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("N", provider_.rootFolder()); }),
            CloudError::invalidResponse("Missing folder metadata."));
  replyJson({{"id", "A!5"}, {"name", "a"}, {"deleted", Json::object()}});
  EXPECT_EQ(cloudErrorOf([&] { provider_.rename(oneDriveItem("A!5", "a"), "b"); }),
            CloudError::invalidResponse("Missing metadata."));
}

// A name that is not UTF-8 cannot be written as JSON: nothing is sent rather than a request without
// its body, and the caller gets a CloudError as from the other two services.
TEST_F(OneDriveMetadataTest, ANameThatIsNotUtf8IsRefusedBeforeSending) {
  const CloudError refused = CloudError::unsupported("The name can't be sent to OneDrive because it isn't valid UTF-8.");
  // The byte FF cannot occur in UTF-8 at all; in the next call, C3 opens a two-byte character that
  // the end of the string cuts short. Both kinds are refused.
  EXPECT_EQ(cloudErrorOf([&] { provider_.rename(oneDriveItem("A!5", "a"), "bad \xFF name"); }), refused);
  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("bad \xC3", provider_.rootFolder()); }), refused);
  // Neither call got as far as the transport, so nothing was changed on the service.
  EXPECT_EQ(transport_->requestCount(), 0u);
}

// Folders are created with the conflict behaviour "fail", which is what lets a clash come back as
// an error. The caller sees the provider's fixed wording, not the service's "Name already exists".
TEST_F(OneDriveMetadataTest, NameClashesComeBackAsConflicts) {
  replyJson({{"error", {{"code", "nameAlreadyExists"}, {"message", "Name already exists"}}}}, 409);
  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("Taken", provider_.rootFolder()); }),
            CloudError::conflict("An item with that name already exists."));
}

TEST_F(OneDriveMetadataTest, MovingIntoTheRootSendsItsRealId) {
  // The replies are queued in the order of use: first the lookup of the root's real id, then the
  // PATCH that sends it. "root" itself must not appear as the parent id in the body.
  replyJson({{"id", "R!101"}});
  replyJson(graphItem("A!5", "a.txt", "R!101"));
  provider_.move(oneDriveItem("A!5", "a.txt"), provider_.rootFolder());
  ASSERT_EQ(transport_->requestCount(), 2u);
  EXPECT_EQ(transport_->request(0).url, graph("/me/drive/root?%24select=id"));
  EXPECT_EQ(Json::parse(transport_->request(1).body), (Json{{"parentReference", {{"id", "R!101"}}}}));
}

// Setting a star is an error, but asking for starred or recent files gives an empty list, so a
// caller that merely collects them needs no special case. None of the three calls reaches the
// network.
TEST_F(OneDriveMetadataTest, StarringAndRecentFilesAreNotOffered) {
  EXPECT_EQ(cloudErrorOf([&] { provider_.setStarred(oneDriveItem("A!5", "a"), true); }),
            CloudError::unsupported("OneDrive doesn't support starring."));
  EXPECT_TRUE(provider_.recentFiles(10).empty());
  EXPECT_TRUE(provider_.remotelyStarredItems().empty());
  EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST_F(OneDriveMetadataTest, EnumerationWalksEveryPageAndKeepsFilesOnly) {
  const std::string next = graph("/me/drive/root/delta?token=p2");
  // The feed also reports folders and the root itself; of these three entries only A!1 is a file.
  replyJson(graphPage({graphItem("R", "root", "", true), graphItem("A!1", "a", "R"), graphItem("F!1", "f", "R", true)},
                      next));
  replyJson(graphPage({graphItem("B!1", "b", "F!1"), {{"id", "C!1"}, {"deleted", Json::object()}}}, std::nullopt,
                      graph("/me/drive/root/delta?token=d")));
  std::vector<int> progress;
  // The callback runs once per page with the running total of files, not the number on that page:
  // 1 after the first page and 2 after the second.
  const auto files = provider_.enumerateAllFiles([&](int count) { progress.push_back(count); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].remoteID, "A!1");
  EXPECT_EQ(files[1].remoteID, "B!1");
  EXPECT_EQ(progress, (std::vector<int>{1, 2}));
  ASSERT_EQ(transport_->requestCount(), 2u);
  // The query names deleted among its fields because the walk relies on it to drop removed
  // entries. It asks for no page size, unlike a listing.
  EXPECT_EQ(transport_->request(0).url,
            graph("/me/drive/root/delta?%24select=id%2Cname%2Csize%2ClastModifiedDateTime%2Cfolder%2Cfile%2C"
                  "parentReference%2CwebUrl%2Cpackage%2Cdeleted"));
  // The next link is requested exactly as received. The second page has only a delta link, and
  // that ends the walk.
  EXPECT_EQ(transport_->request(1).url, next);
}

// The delta feed may report an item more than once, and the last report counts. A file reported twice
// must appear once, as last reported; a file reported and then deleted must not appear at all.
TEST_F(OneDriveMetadataTest, EnumerationKeepsTheLastReportOfEachItem) {
  replyJson(graphPage({graphItem("A!1", "old name", "R"), graphItem("B!1", "b", "R"), graphItem("C!1", "c", "R")},
                      graph("/me/drive/root/delta?token=p2")));
  // Against the first page, A!1 is renamed, B!1 is deleted without a name, and C!1 is repeated
  // unchanged. Entries are matched by id, so the nameless deletion still removes B!1.
  replyJson(graphPage({graphItem("A!1", "new name", "R"), {{"id", "B!1"}, {"deleted", Json::object()}},
                       graphItem("C!1", "c", "R")},
                      std::nullopt, graph("/me/drive/root/delta?token=d")));
  std::vector<int> progress;
  const auto files = provider_.enumerateAllFiles([&](int count) { progress.push_back(count); });
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"new name", "c"}));
  // The total counts the files held at that moment, so it can fall: three after the first page,
  // then two once B!1 is gone. Users of the callback must not expect it to rise only.
  EXPECT_EQ(progress, (std::vector<int>{3, 2}));
}

// Progress is reported for each page even when it adds no file, so a long run of folders still
// shows that the walk goes on.
TEST_F(OneDriveMetadataTest, EnumerationOfFoldersOnlyReportsZeroPerPage) {
  replyJson(graphPage({graphItem("F!1", "f", "R", true)}, graph("/me/drive/root/delta?token=p2")));
  replyJson(graphPage({graphItem("G!1", "g", "R", true)}, std::nullopt, graph("/me/drive/root/delta?token=d")));
  std::vector<int> progress;
  EXPECT_TRUE(provider_.enumerateAllFiles([&](int count) { progress.push_back(count); }).empty());
  EXPECT_EQ(progress, (std::vector<int>{0, 0}));
}

TEST_F(OneDriveMetadataTest, EnumerationStopsWhenCancelledAndOnAFailedPage) {
  {
    std::stop_source stop;
    // The braces end this scope before the second half of the test; if the cancelled token were
    // still in force there, that walk would stop as well.
    const TaskScope scope(stop.get_token());
    stop.request_stop();
    // An empty callback is accepted, so callers without a progress display can pass {}.
    EXPECT_THROW(provider_.enumerateAllFiles({}), CancellationError);
    // Cancellation is checked before the first page is requested, not only between pages.
    EXPECT_EQ(transport_->requestCount(), 0u);
  }
  replyJson(graphPage({graphItem("A!1", "a", "R")}, graph("/me/drive/root/delta?token=p2")));
  replyJson({{"error", {{"code", "itemNotFound"}}}}, 404);
  // A failure on the second page ends the whole walk: the caller gets the error, and A!1 from the
  // first page is not handed back as a partial result.
  EXPECT_EQ(cloudErrorOf([&] { provider_.enumerateAllFiles({}); }), CloudError::notFound());
}

}  // namespace
}  // namespace qm::testing
