// The fake Graph service keeps the published rules that a client could get wrong.

#include "QuillmereDemoCloud/Fakes/FakeGraph.h"

#include <gtest/gtest.h>

#include "Platform/Http/CurlTransport.h"

namespace qm::testing {
namespace {

using Json = nlohmann::json;

class FakeGraphTest : public ::testing::Test {
 protected:
  FakeGraphTest() { graph_.start(); }

  HttpResponse send(std::string method, const std::string& url, std::string body = "",
                    HttpHeaders headers = {}, bool authorized = true) {
    HttpRequest request{.method = std::move(method), .url = url, .headers = std::move(headers)};
    if (authorized) request.headers.set("Authorization", "Bearer graph-access-token");
    if (!body.empty()) request.body = std::move(body);
    return transport_.send(request);
  }
  HttpResponse api(std::string method, const std::string& path, std::string body = "") {
    HttpHeaders headers;
    if (!body.empty()) headers.set("Content-Type", "application/json");
    return send(std::move(method), graph_.apiBaseURL() + path, std::move(body), std::move(headers));
  }
  static std::string code(const HttpResponse& response) {
    return Json::parse(response.body)["error"]["code"].get<std::string>();
  }

  FakeGraph graph_;
  CurlTransport transport_;
};

TEST_F(FakeGraphTest, QuickXorHashMatchesThePublishedVectors) {
  EXPECT_EQ(FakeGraph::quickXorHash(""), "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(FakeGraph::quickXorHash("hello world"), "aCgDG9jwBhDc4Q1yawMZAAAAAAA=");
  EXPECT_EQ(FakeGraph::quickXorHash("a"), "YQAAAAAAAAAAAAAAAQAAAAAAAAA=");
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  }
  EXPECT_EQ(FakeGraph::quickXorHash(bytes), "h7xr2dbCayZCQYR9KKhlwDuT4UI=");
}

TEST_F(FakeGraphTest, ApiNeedsTheTokenAndAddressesItemsByIdAndPath) {
  const std::string folder = graph_.addFolder("root", "My Docs");
  graph_.addFile(folder, "a b.txt", "hello");
  EXPECT_EQ(send("GET", graph_.apiBaseURL() + "/me", "", {}, false).status, 401);

  const auto byPath = api("GET", "/me/drive/root:/My%20Docs/a%20b.txt:");
  ASSERT_EQ(byPath.status, 200);
  const Json item = Json::parse(byPath.body);
  EXPECT_EQ(item["size"], 5);
  EXPECT_EQ(item["parentReference"]["path"], "/drive/root:/My%20Docs");
  EXPECT_EQ(item["file"]["hashes"]["quickXorHash"], FakeGraph::quickXorHash("hello"));
  EXPECT_TRUE(item.contains("@microsoft.graph.downloadUrl"));

  const auto byID = api("GET", "/me/drive/items/" + item["id"].get<std::string>() + "?%24select=id,name");
  EXPECT_EQ(Json::parse(byID.body), (Json{{"id", item["id"]}, {"name", "a b.txt"}}));
  EXPECT_EQ(code(api("GET", "/me/drive/items/NOPE!1")), "itemNotFound");
}

TEST_F(FakeGraphTest, ChildrenArePagedWithNextLinks) {
  for (int i = 0; i < 5; ++i) graph_.addFile("root", "f" + std::to_string(i), "x");
  auto page = Json::parse(api("GET", "/me/drive/root/children?%24top=2").body);
  int seen = static_cast<int>(page["value"].size());
  while (page.contains("@odata.nextLink")) {
    page = Json::parse(send("GET", page["@odata.nextLink"]).body);
    seen += static_cast<int>(page["value"].size());
  }
  EXPECT_EQ(seen, 5);
}

TEST_F(FakeGraphTest, ChildrenAndPathsFollowRenamesMovesAndDeletions) {
  const std::string a = graph_.addFolder("root", "A");
  const std::string b = graph_.addFolder("root", "B");
  for (const char* name : {"b.txt", "A.txt", "c.txt", "D.txt"}) graph_.addFile(a, name, "x");
  const auto names = [this](const std::string& folderID) {
    std::vector<std::string> out;
    const Json page = Json::parse(api("GET", "/me/drive/items/" + folderID + "/children").body);
    for (const auto& item : page["value"]) out.push_back(item["name"]);
    return out;
  };
  const auto status = [this](const std::string& path) { return api("GET", "/me/drive/root:" + path + ":").status; };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(a), (Names{"A.txt", "b.txt", "c.txt", "D.txt"}));

  const std::string moved = graph_.child(a, "B.TXT")->id;
  ASSERT_EQ(api("PATCH", "/me/drive/items/" + moved, R"({"name": "z.txt", "parentReference": {"id": ")" + b + R"("}})")
                .status,
            200);
  graph_.renameItem(graph_.child(a, "d.txt")->id, "e.txt");
  graph_.moveItem(graph_.child(a, "e.txt")->id, b);
  EXPECT_EQ(names(a), (Names{"A.txt", "c.txt"}));
  EXPECT_EQ(names(b), (Names{"e.txt", "z.txt"}));
  EXPECT_EQ(status("/A/b.txt"), 404);
  EXPECT_EQ(status("/b/Z.TXT"), 200);

  ASSERT_EQ(api("DELETE", "/me/drive/items/" + graph_.child(a, "c.txt")->id).status, 204);
  EXPECT_EQ(names(a), (Names{"A.txt"}));
  EXPECT_EQ(Json::parse(api("GET", "/me/drive/items/" + a).body)["folder"]["childCount"], 1);
  // The deleted item's name is free again.
  EXPECT_EQ(api("PUT", "/me/drive/items/" + a + ":/C.txt:/content?%40microsoft.graph.conflictBehavior=fail", "y")
                .status,
            201);
  graph_.deleteItem(b);
  EXPECT_EQ(status("/B/z.txt"), 404);
  EXPECT_EQ(graph_.children(b).size(), 0u);
  EXPECT_EQ(names("root"), (Names{"A"}));
}

// A folder's size and the quota's "used" are kept as items change; they must follow every way bytes
// enter, move within or leave the drive.
TEST_F(FakeGraphTest, FolderSizesAndQuotaFollowContentMovesAndDeletions) {
  const std::string a = graph_.addFolder("root", "A");
  const std::string b = graph_.addFolder(a, "B");
  const std::string b1 = graph_.addFile(b, "b1", "1234567");
  const std::string r = graph_.addFile("root", "r", "xy");
  const auto size = [this](const std::string& id) {
    return Json::parse(api("GET", "/me/drive/items/" + id).body)["size"].get<int>();
  };
  const auto used = [this] { return Json::parse(api("GET", "/me/drive").body)["quota"]["used"].get<int>(); };
  const auto figures = [&] { return std::vector<int>{size(a), size("root"), used()}; };
  using Figures = std::vector<int>;
  EXPECT_EQ(figures(), (Figures{7, 9, 9}));

  graph_.replaceContent(b1, "1");
  EXPECT_EQ(figures(), (Figures{1, 3, 3}));
  graph_.moveItem(r, b);
  EXPECT_EQ(figures(), (Figures{3, 3, 3}));
  ASSERT_EQ(api("PATCH", "/me/drive/items/" + b, R"({"parentReference": {"id": ")" + graph_.rootID() + R"("}})")
                .status,
            200);
  EXPECT_EQ(figures(), (Figures{0, 3, 3})) << "a folder moved out takes its size along";
  ASSERT_EQ(api("PUT", "/me/drive/items/" + a + ":/n.txt:/content", "12345").status, 201);
  EXPECT_EQ(figures(), (Figures{5, 8, 8}));
  ASSERT_EQ(api("POST", "/me/drive/items/" + b + "/copy", R"({"parentReference": {"id": ")" + a + R"("}})").status,
            202);
  EXPECT_EQ(figures(), (Figures{8, 11, 11}));
  ASSERT_EQ(api("DELETE", "/me/drive/items/" + b).status, 204);
  EXPECT_EQ(figures(), (Figures{8, 8, 8})) << "a folder deleted with everything below it";
  graph_.deleteItem(a);
  EXPECT_EQ(used(), 0);
}

TEST_F(FakeGraphTest, UploadSessionsKeepTheFragmentRules) {
  const auto created = api("POST", "/me/drive/root:/big.bin:/createUploadSession",
                           R"({"item": {"@microsoft.graph.conflictBehavior": "fail"}})");
  ASSERT_EQ(created.status, 200);
  const std::string upload = Json::parse(created.body)["uploadUrl"];
  EXPECT_EQ(upload.rfind(graph_.contentOrigin(), 0), 0u);
  const auto put = [&](std::int64_t first, const std::string& bytes, std::int64_t total, bool token = false) {
    HttpHeaders headers{{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(first + static_cast<std::int64_t>(bytes.size()) - 1) +
                                              "/" + std::to_string(total)}};
    return send("PUT", upload, bytes, headers, token);
  };
  const std::int64_t total = 327'680 + 10;
  EXPECT_EQ(put(0, std::string(327'680, 'a'), total, true).status, 401) << "no token on an upload URL";
  EXPECT_TRUE(graph_.authorizationSeenOffApi());
  EXPECT_EQ(put(0, std::string(1000, 'a'), total).status, 400) << "not a multiple of 320 KiB";
  const auto first = put(0, std::string(327'680, 'a'), total);
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(Json::parse(first.body)["nextExpectedRanges"], Json::array({"327680-"}));
  EXPECT_EQ(put(0, std::string(327'680, 'a'), total).status, 416) << "overlap";
  EXPECT_EQ(put(327'680, "0123456789", total + 1).status, 400) << "total changed";
  const auto last = put(327'680, "0123456789", total);
  EXPECT_EQ(last.status, 201);
  EXPECT_EQ(Json::parse(last.body)["size"], total);
  EXPECT_EQ(graph_.child("root", "big.bin")->content.size(), static_cast<size_t>(total));
}

// An If-Match that names the item as it was before a change is refused with 412, whether the request
// writes its content, opens a session to write it, or deletes it; the current eTag (or cTag) passes.
TEST_F(FakeGraphTest, IfMatchGuardsWritesAndDeletesByTheItemsETag) {
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    int done;
  };
  const Case cases[] = {
      {"content by id", "PUT", "/content", 200},
      {"content by path", "PUT", "", 200},
      {"session", "POST", "/createUploadSession", 200},
      {"delete", "DELETE", "", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = graph_.addFile("root", std::string(c.what) + ".txt", "ours");
    const Json seen = Json::parse(api("GET", "/me/drive/items/" + id).body);
    graph_.replaceContent(id, "another device's");
    const std::string path = std::string(c.what) == "content by path"
                                 ? "/me/drive/root:/content%20by%20path.txt:/content"
                                 : "/me/drive/items/" + id + c.path;
    const std::string body = c.method == "PUT" ? "new bytes" : "";
    const auto guarded = [&](const std::string& tag) {
      return send(c.method, graph_.apiBaseURL() + path, body, HttpHeaders{{"If-Match", tag}});
    };
    const auto refused = guarded(seen["eTag"].get<std::string>());
    EXPECT_EQ(refused.status, 412);
    EXPECT_EQ(code(refused), "resourceModified");
    EXPECT_EQ(graph_.entry(id)->content, "another device's");
    const Json now = Json::parse(api("GET", "/me/drive/items/" + id).body);
    EXPECT_EQ(guarded(now[c.method == "DELETE" ? "eTag" : "cTag"].get<std::string>()).status, c.done);
  }
}

TEST_F(FakeGraphTest, DownloadLinksServeRangesUntilTheyExpire) {
  const std::string id = graph_.addFile("root", "a.txt", "0123456789");
  const std::string link = Json::parse(api("GET", "/me/drive/items/" + id).body)["@microsoft.graph.downloadUrl"];
  const auto partial = send("GET", link, "", {{"Range", "bytes=2-4"}}, false);
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.body, "234");
  EXPECT_EQ(partial.headers.value("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(send("GET", link, "", {{"Range", "bytes=10-"}}, false).status, 416);
  graph_.expireDownloadLinks(403);
  EXPECT_EQ(send("GET", link, "", {}, false).status, 403);
}

TEST_F(FakeGraphTest, DeltaReportsChangesAfterATokenAndExpiresTokens) {
  const auto latest = Json::parse(api("GET", "/me/drive/root/delta?token=latest").body);
  EXPECT_TRUE(latest["value"].empty());
  const std::string token = latest["@odata.deltaLink"];
  const std::string id = graph_.addFile("root", "a.txt", "x");
  graph_.deleteItem(id);
  const auto changes = Json::parse(send("GET", token).body);
  bool sawDeletion = false;
  for (const auto& entry : changes["value"]) sawDeletion |= entry["id"] == id && entry.contains("deleted");
  EXPECT_TRUE(sawDeletion);
  graph_.expireDeltaTokens();
  const auto expired = send("GET", token);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(code(expired), "resyncRequired");
}

TEST_F(FakeGraphTest, CopiesAnswer202WithAMonitorThatNeedsNoToken) {
  const std::string id = graph_.addFile("root", "a.txt", "x");
  const std::string folder = graph_.addFolder("root", "F");
  EXPECT_EQ(api("POST", "/me/drive/items/" + id + "/copy", R"({"parentReference": {"id": "root"}})").status, 400)
      << "the root is named by its real id in a reference";
  const auto started = api("POST", "/me/drive/items/" + id + "/copy", Json{{"parentReference", {{"id", folder}}}}.dump());
  EXPECT_EQ(started.status, 202);
  const auto monitor = started.headers.value("Location");
  ASSERT_TRUE(monitor);
  EXPECT_EQ(Json::parse(send("GET", *monitor, "", {}, false).body)["status"], "inProgress");
  EXPECT_EQ(Json::parse(send("GET", *monitor, "", {}, false).body)["status"], "completed");
  EXPECT_TRUE(graph_.child(folder, "a.txt"));
}

TEST_F(FakeGraphTest, FaultsAnswerInsteadOfTheService) {
  graph_.injectFault(FakeGraph::Fault::throttled("2.128").matching({.method = "GET", .pathContains = "/me"}));
  const auto throttled = api("GET", "/me");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.headers.value("Retry-After"), "2.128");
  EXPECT_EQ(api("GET", "/me").status, 200);

  graph_.injectFault({.match = {.pathContains = "/me"}, .kind = FakeGraph::Fault::Kind::truncatedBody});
  EXPECT_ANY_THROW(api("GET", "/me"));
}

}  // namespace
}  // namespace qm::testing
