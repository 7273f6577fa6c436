// Wire-level tests of the Dropbox provider: exact requests against a scripted transport, and the
// mapping of replies into items, pages, change batches and errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/FileIO.h"
#include "Platform/Json.h"
#include "QuillmereKit/Providers/Dropbox/DropboxProvider.h"
#include "tests/QuillmereKit/Providers/Dropbox/DropboxTestSupport.h"
#include "tests/support/LogLines.h"

namespace qm::testing {
namespace {

using ::testing::ElementsAre;

// --- Header argument --------------------------------------------------------------------------------

TEST(DropboxHeaderArgumentTest, EscapesSlashesAndEveryUnitAbove126) {
  struct Case {
    Json arguments;
    std::string expected;
  };
  const Case cases[] = {
      {Json{{"path", "/é"}}, R"({"path":"\/\u00e9"})"},
      {Json{{"path", "/Résumé/日本.txt"}}, R"({"path":"\/R\u00e9sum\u00e9\/\u65e5\u672c.txt"})"},
      // Beyond the Basic Multilingual Plane: one escape per UTF-16 surrogate.
      {Json{{"path", "/😀.txt"}}, R"({"path":"\/\ud83d\ude00.txt"})"},
      // 127 is escaped, "~" (126) is not.
      {Json{{"field", std::string("a~\x7f")}}, R"({"field":"a~\u007f"})"},
      // Keys come out sorted; numbers and booleans as themselves.
      {Json{{"cursor", Json{{"session_id", "s"}, {"offset", 8}}}, {"close", false}},
       R"({"close":false,"cursor":{"offset":8,"session_id":"s"}})"},
  };
  for (const auto& c : cases) {
    const std::string header = DropboxProvider::headerArgument(c.arguments);
    EXPECT_EQ(header, c.expected);
    for (char ch : header) EXPECT_LT(static_cast<unsigned char>(ch), 0x7F);
  }
}

TEST(DropboxHeaderArgumentTest, RefusesInvalidUtf8InsteadOfSendingSomethingElse) {
  EXPECT_THROW(DropboxProvider::headerArgument(Json{{"path", std::string("/a\xff")}}), DecodingError);
}

// --- Error mapping ----------------------------------------------------------------------------------

TEST(DropboxMapErrorTest, ReadsTheSummaryInTableOrder) {
  struct Case {
    int status;
    std::string body;
    CloudError expected;
  };
  const std::string nameNotAllowed = "That name isn't allowed by Dropbox.";
  const Case cases[] = {
      {409, R"({"error_summary":"path/not_found/conflict/..","error":{}})", CloudError::notFound()},
      {409, R"({"error_summary":"path/conflict/file/...","error":{}})",
       CloudError::conflict("An item with that name already exists.")},
      {409, R"({"error_summary":"path/insufficient_space/.."})", CloudError::quotaExceeded()},
      {409, R"({"error_summary":"insufficient_quota/.."})", CloudError::quotaExceeded()},
      {409, R"({"error_summary":"too_many_write_operations/."})", CloudError::rateLimited()},
      {409, R"({"error_summary":"path/malformed_path/."})", CloudError::invalidName(nameNotAllowed)},
      {409, R"({"error_summary":"path/disallowed_name/."})", CloudError::invalidName(nameNotAllowed)},
      {409, R"({"error_summary":"cant_move_shared_folder/.."})",
       CloudError::unsupported("Dropbox doesn't allow this operation on shared folders.")},
      {401, R"({"error_summary":"expired_access_token/.."})",
       CloudError::reauthenticationRequired(ProviderKind::dropbox)},
      {401, R"({"error_summary":"invalid_access_token/"})",
       CloudError::reauthenticationRequired(ProviderKind::dropbox)},
      {409, R"({"error_summary":"cant_move_folder_into_itself/.."})",
       CloudError::http(409, "Dropbox: cant_move_folder_into_itself/..")},
      // Plain text is searched the same way; so is JSON without a summary.
      {429, "too_many_requests", CloudError::rateLimited()},
      {400, "Error in call to API function: bad", CloudError::http(400, "Dropbox: Error in call to API function: bad")},
      {500, R"({"other":1})", CloudError::http(500, R"(Dropbox: {"other":1})")},
      {500, "", CloudError::http(500, "")},
      {500, std::string("\xff\xfe"), CloudError::http(500, "")},
      // The service quotes a malformed Authorization value back; the value never reaches the error.
      {400,
       "Error in call to API function \"files/list_folder\": Invalid authorization value in HTTP header "
       "\"Authorization\": \"Bearer sl.AbC-1 2x\". Expecting \"Bearer <oauth2-access-token>\".",
       CloudError::http(400,
                        "Dropbox: Error in call to API function \"files/list_folder\": Invalid authorization value "
                        "in HTTP header \"Authorization\": \"Bearer <redacted>\". Expecting \"Bearer "
                        "<oauth2-access-token>\".")},
      {400, "bad header: BEARER  sl.secret, try again",
       CloudError::http(400, "Dropbox: bad header: BEARER  <redacted> try again")},
      {400, "Bearer", CloudError::http(400, "Dropbox: Bearer")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DropboxProvider::mapError(c.status, c.body), c.expected) << c.body;
  }
}

TEST(DropboxMapErrorTest, OddBodiesNeitherThrowNorTakeLong) {
  // A number no double holds, as the summary: no exception escapes the mapping.
  EXPECT_EQ(DropboxProvider::mapError(400, R"({"error_summary":1e400})"),
            CloudError::http(400, R"(Dropbox: {"error_summary":1e400})"));
  // A megabyte of "Bearer" values: each is cut out in one pass over the first 64 KiB only.
  std::string body;
  while (body.size() < 1024 * 1024) body += "Bearer sl.SECRET ";
  const CloudError error = DropboxProvider::mapError(400, body);
  EXPECT_EQ(error.kind(), CloudError::Case::http);
  const std::string text = error.what();
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_LT(text.size(), 128u * 1024);
  EXPECT_NE(text.find("Bearer <redacted> Bearer <redacted>"), std::string::npos);
}

// --- Metadata to items ------------------------------------------------------------------------------

class DropboxItemTest : public ScriptedDropbox {};

TEST_F(DropboxItemTest, MapsPathsParentsHashesAndWebLinks) {
  const auto file = provider_.cloudItem(DropboxProvider::Metadata{.id = "id:1",
                                                                  .name = "résumé.pdf",
                                                                  .path_display = "/My Docs/résumé.pdf",
                                                                  .size = 12,
                                                                  .server_modified = "2015-05-12T15:50:38Z",
                                                                  .content_hash = "ABCDEF"},
                                        "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->remoteID, "id:1");
  EXPECT_FALSE(file->isFolder);
  EXPECT_EQ(file->size, 12);
  EXPECT_EQ(file->modifiedAt, Date::fromUnixSeconds(1431445838));
  EXPECT_THAT(file->parentIDs, ElementsAre("/My Docs"));
  EXPECT_EQ(file->path, "/My Docs/résumé.pdf");
  EXPECT_EQ(file->webURL, "https://www.dropbox.com/preview/My%20Docs/r%C3%A9sum%C3%A9.pdf");
  ASSERT_EQ(file->hashes.size(), 1u);
  EXPECT_EQ(file->hashes[0].algorithm, HashAlgorithm::dropboxContentHash);
  EXPECT_EQ(file->hashes[0].value, "abcdef");
  EXPECT_EQ(file->accountID, dropboxAccount().id);
  EXPECT_EQ(file->provider, ProviderKind::dropbox);

  const auto top =
      provider_.cloudItem({.tag = "folder", .id = "id:2", .name = "My Docs", .path_display = "/My Docs"}, "file");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->isFolder);
  EXPECT_THAT(top->parentIDs, ElementsAre(""));
  EXPECT_EQ(top->webURL, "https://www.dropbox.com/home/My%20Docs");
  EXPECT_TRUE(top->hashes.empty());
  EXPECT_FALSE(top->modifiedAt);

  const auto deep = provider_.cloudItem({.id = "id:3", .name = "c.txt", .path_display = "/A/B/c.txt"}, "file");
  EXPECT_THAT(deep->parentIDs, ElementsAre("/A/B"));

  const auto pathless = provider_.cloudItem({.id = "id:4", .name = "x", .server_modified = "garbage"}, "file");
  ASSERT_TRUE(pathless);
  EXPECT_TRUE(pathless->parentIDs.empty());
  EXPECT_FALSE(pathless->path);
  EXPECT_FALSE(pathless->webURL);
  EXPECT_FALSE(pathless->modifiedAt);
}

TEST_F(DropboxItemTest, MapsOnlyFilesAndFoldersWithAnID) {
  EXPECT_TRUE(provider_.cloudItem({.id = "id:1", .name = "a"}, "folder")->isFolder);  // the caller's default
  EXPECT_FALSE(provider_.cloudItem({.tag = "deleted", .id = "id:1", .name = "a"}, "file"));
  EXPECT_FALSE(provider_.cloudItem({.tag = "file", .name = "a"}, "file"));
  EXPECT_FALSE(provider_.cloudItem({.tag = "File", .id = "id:1", .name = "a"}, "file"));
}

TEST_F(DropboxItemTest, RootAndConstants) {
  const CloudItem root = provider_.rootFolder();
  EXPECT_EQ(root.remoteID, "");
  EXPECT_EQ(root.path, std::optional<std::string>(""));
  EXPECT_EQ(root.name, "Dropbox");
  EXPECT_TRUE(root.isFolder);
  EXPECT_TRUE(root.parentIDs.empty());
  EXPECT_EQ(provider_.capabilities().rawValue, 19);
  EXPECT_EQ(provider_.rootParentID(), "");
  EXPECT_EQ(DropboxProvider::webURL("", true), "https://www.dropbox.com/home/");
  EXPECT_EQ(DropboxProvider::webURL("/", true), "https://www.dropbox.com/home/");
  EXPECT_THROW(provider_.setStarred(dropboxItem("id:1", "/a"), true), CloudError);
  EXPECT_TRUE(provider_.recentFiles(10).empty());
  EXPECT_TRUE(provider_.remotelyStarredItems().empty());
  EXPECT_EQ(provider_.asRangeReadable(), &provider_);
  EXPECT_EQ(transport_->requestCount(), 0u);
}

// --- RPC requests -----------------------------------------------------------------------------------

class DropboxRpcTest : public ScriptedDropbox {};

TEST_F(DropboxRpcTest, EachOperationSendsItsRouteAndArguments) {
  const CloudItem docs = dropboxItem("id:docs", "/Docs", true);
  const CloudItem file = dropboxItem("id:a", "/Docs/a.txt");
  const CloudItem topFile = dropboxItem("id:t", "/a.txt");
  CloudItem looked = file;
  looked.revision = "015f1a2b3c";
  const std::string metadata = R"({"metadata":{".tag":"file","id":"id:new","name":"n","path_display":"/n"}})";
  const std::string page = R"({"entries":[],"cursor":"c2","has_more":false})";
  struct Case {
    std::function<void(DropboxProvider&)> call;
    std::string route;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {[](auto& p) { p.fetchProfile(); }, "users/get_current_account", "null",
       R"({"account_id":"dbid:1","email":"e","name":{"display_name":"D"}})"},
      {[](auto& p) { p.fetchQuota(); }, "users/get_space_usage", "null",
       R"({"used":1,"allocation":{".tag":"individual"}})"},
      {[&](auto& p) { p.list(p.rootFolder(), std::nullopt); }, "files/list_folder",
       R"({"include_non_downloadable_files":true,"limit":2000,"path":""})", page},
      {[&](auto& p) { p.list(docs, std::string("c1")); }, "files/list_folder/continue", R"({"cursor":"c1"})", page},
      {[](auto& p) { p.search("tax 2024"); }, "files/search_v2",
       R"({"options":{"file_status":"active","max_results":200},"query":"tax 2024"})", R"({"matches":[]})"},
      {[](auto& p) { p.enumerateAllFiles({}); }, "files/list_folder", R"({"limit":2000,"path":"","recursive":true})",
       page},
      {[&](auto& p) { p.createFolder("New", docs); }, "files/create_folder_v2",
       R"({"autorename":false,"path":"\/Docs\/New"})", metadata},
      {[&](auto& p) { p.createFolder("New", p.rootFolder()); }, "files/create_folder_v2",
       R"({"autorename":false,"path":"\/New"})", metadata},
      {[&](auto& p) { p.rename(file, "b.txt"); }, "files/move_v2",
       R"({"autorename":false,"from_path":"id:a","to_path":"\/Docs\/b.txt"})", metadata},
      {[&](auto& p) { p.rename(topFile, "b.txt"); }, "files/move_v2",
       R"({"autorename":false,"from_path":"id:t","to_path":"\/b.txt"})", metadata},
      {[&](auto& p) { p.move(file, p.rootFolder()); }, "files/move_v2",
       R"({"autorename":false,"from_path":"id:a","to_path":"\/a.txt"})", metadata},
      {[&](auto& p) { p.copy(topFile, docs); }, "files/copy_v2",
       R"({"autorename":false,"from_path":"id:t","to_path":"\/Docs\/a.txt"})", metadata},
      {[&](auto& p) { p.deleteItem(docs); }, "files/delete_v2", R"({"path":"id:docs"})", R"({"metadata":{}})"},
      // Only the file as it was looked at: its revision, where it has one.
      {[&](auto& p) { p.deleteIfUnchanged(looked); }, "files/delete_v2",
       R"({"parent_rev":"015f1a2b3c","path":"id:a"})", R"({"metadata":{}})"},
      {[&](auto& p) { p.deleteIfUnchanged(docs); }, "files/delete_v2", R"({"path":"id:docs"})", R"({"metadata":{}})"},
      {[&](auto& p) { p.claimedFile(docs, NewFileClaim{.name = "a b.txt"}); }, "files/get_metadata",
       R"({"path":"\/Docs\/a b.txt"})", R"({".tag":"file","id":"id:a","name":"a"})"},
      {[](auto& p) { p.fetchItem("id:a"); }, "files/get_metadata", R"({"path":"id:a"})",
       R"({".tag":"file","id":"id:a","name":"a"})"},
      {[](auto& p) { p.latestChangeToken(); }, "files/list_folder/get_latest_cursor",
       R"({"include_deleted":true,"path":"","recursive":true})", R"({"cursor":"c"})"},
      {[&](auto& p) { p.contentLocation(file); }, "files/get_temporary_link", R"({"path":"id:a"})",
       R"({"link":"https://dl.example/x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    transport_->reply(200, c.reply);
    c.call(provider_);
    const auto sent = transport_->request(transport_->requestCount() - 1);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, kAPI + c.route);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.idleTimeoutSeconds, 60);
    EXPECT_EQ(sent.deadlineSeconds, 60);
  }
}

TEST_F(DropboxRpcTest, RepliesBecomeProfileQuotaPagesAndSearchResults) {
  transport_->reply(200, R"({"account_id":"dbid:1","email":"a@b","name":{"display_name":"Ada L","x":1},"extra":2})");
  EXPECT_EQ(provider_.fetchProfile(), (AccountProfile{"dbid:1", "a@b", "Ada L"}));

  transport_->reply(200, R"({"used":5,"allocation":{".tag":"team","allocated":100}})");
  EXPECT_EQ(provider_.fetchQuota(), (StorageQuota{5, 100}));
  transport_->reply(200, R"({"used":5,"allocation":{".tag":"individual"}})");
  EXPECT_EQ(provider_.fetchQuota(), (StorageQuota{5, std::nullopt}));

  // Deleted entries and entries without an id are skipped; an untagged entry is a file. A cursor
  // without has_more is no next page.
  transport_->reply(200, R"({"entries":[
      {".tag":"folder","id":"id:f","name":"F","path_display":"/F"},
      {".tag":"deleted","name":"gone","path_display":"/gone"},
      {".tag":"file","name":"noid","path_display":"/noid"},
      {"id":"id:u","name":"u.txt","path_display":"/u.txt"}],"cursor":"c1","has_more":false})");
  CloudPage page = provider_.list(provider_.rootFolder(), std::nullopt);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_TRUE(page.items[0].isFolder);
  EXPECT_FALSE(page.items[1].isFolder);
  EXPECT_FALSE(page.nextPageToken);
  transport_->reply(200, R"({"entries":[],"cursor":"c2","has_more":true})");
  EXPECT_EQ(provider_.list(provider_.rootFolder(), std::string("c1")).nextPageToken, "c2");

  transport_->reply(200, R"({"matches":[
      {"metadata":{".tag":"metadata","metadata":{".tag":"file","id":"id:1","name":"a"}}},
      {"metadata":{".tag":"other"}},
      {"metadata":{".tag":"metadata","metadata":{".tag":"deleted","name":"b"}}},
      {"metadata":{".tag":"metadata","metadata":{"id":"id:3","name":"c"}}}]})");
  const auto found = provider_.search("a");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].remoteID, "id:1");
  EXPECT_EQ(found[1].remoteID, "id:3");
}

// One bad entry leaves the rest of the page: a name with a lone surrogate, a mistyped field, and an
// entry placed outside the folder listed are each left out with a log line.
TEST_F(DropboxRpcTest, ListingLeavesOutEntriesThatDoNotDecodeOrLieElsewhere) {
  testing::LogLines log;
  const auto skipped = [&log] { return log.messages({.level = LogLevel::error, .category = "listing"}); };
  const CloudItem docs = dropboxItem("id:docs", "/Docs", true);
  transport_->reply(200, R"({"entries":[
      {".tag":"file","id":"id:a","name":"a.txt","path_display":"/docs/a.txt"},
      {".tag":"file","id":"id:s","name":"x\ud800.txt","path_display":"/Docs/x\ud800.txt"},
      {".tag":"file","id":"id:n","name":7,"path_display":"/Docs/7"},
      {".tag":"file","id":"id:o","name":"b.txt","path_display":"/Other/b.txt"},
      {".tag":"folder","id":"id:docs","name":"Docs","path_display":"/Docs"}],"cursor":"c1","has_more":false})");
  // Before leaving an entry out for its path, the folder's own path is fetched afresh (once).
  transport_->reply(200, R"({".tag":"folder","id":"id:docs","name":"Docs","path_display":"/Docs"})");
  const CloudPage page = provider_.list(docs, std::nullopt);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].remoteID, "id:a");
  EXPECT_EQ(transport_->requestCount(), 2u);
  EXPECT_EQ(transport_->request(1).body, R"({"path":"id:docs"})");
  const auto lines = skipped();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("Dropbox: skipped an entry of Docs: "), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"entries[1].name\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"entries[2].name\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "Dropbox: skipped an entry of Docs: its path lies outside the folder listed");

  // A folder renamed on the service since its item was read: its entries are where it is now.
  log.clear();
  transport_->reply(200, R"({"entries":[{".tag":"file","id":"id:a","name":"a.txt","path_display":"/New/a.txt"}],
      "cursor":"c2","has_more":false})");
  transport_->reply(200, R"({".tag":"folder","id":"id:docs","name":"New","path_display":"/New"})");
  EXPECT_EQ(provider_.list(docs, std::nullopt).items.size(), 1u);
  EXPECT_TRUE(skipped().empty());
}

TEST_F(DropboxRpcTest, EnumerationKeepsFilesAndReportsTheRunningCount) {
  transport_->reply(200, R"({"entries":[{".tag":"folder","id":"id:d","name":"d"},{".tag":"file","id":"id:1","name":"1"},
      {".tag":"file","id":"id:2","name":"2"}],"cursor":"c1","has_more":true})");
  transport_->reply(
      200, R"({"entries":[{".tag":"deleted","name":"x"},{"id":"id:3","name":"3"}],"cursor":"c2","has_more":true})");
  transport_->reply(200, R"({"entries":[],"cursor":"c3","has_more":false})");
  std::vector<int> counts;
  const auto files = provider_.enumerateAllFiles([&](int n) { counts.push_back(n); });
  EXPECT_EQ(files.size(), 3u);
  EXPECT_THAT(counts, ElementsAre(2, 3, 3));
  EXPECT_EQ(transport_->request(1).body, R"({"cursor":"c1"})");
  EXPECT_EQ(transport_->request(2).body, R"({"cursor":"c2"})");
}

TEST_F(DropboxRpcTest, ChangedItemsComeFromTheReplyWithTheRightDefaultTag) {
  // create_folder_v2 and an untagged move reply name no ".tag": the default decides the kind.
  transport_->reply(200, R"({"metadata":{"id":"id:n","name":"New","path_display":"/Docs/New"}})");
  const CloudItem folder = provider_.createFolder("New", dropboxItem("id:docs", "/Docs", true));
  EXPECT_TRUE(folder.isFolder);
  EXPECT_THAT(folder.parentIDs, ElementsAre("/Docs"));

  transport_->reply(200, R"({"metadata":{"id":"id:a","name":"b.txt","path_display":"/b.txt"}})");
  EXPECT_FALSE(provider_.rename(dropboxItem("id:a", "/a.txt"), "b.txt").isFolder);

  transport_->reply(200, R"({"metadata":{"id":"id:c","name":"a","path_display":"/Docs/a"}})");
  const auto copied = provider_.copy(dropboxItem("id:a", "/a", true), dropboxItem("id:docs", "/Docs", true));
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->isFolder);
  EXPECT_EQ(copied->remoteID, "id:c");

  transport_->reply(200, R"({"metadata":{".tag":"deleted","name":"New"}})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("New", provider_.rootFolder()); }),
            CloudError::invalidResponse("Missing folder metadata."));
  transport_->reply(200, R"({"metadata":{"name":"b"}})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.move(dropboxItem("id:a", "/a"), provider_.rootFolder()); }),
            CloudError::invalidResponse("Missing metadata."));
}

TEST_F(DropboxRpcTest, RefusesUnknownPathsAndUnsafeNamesBeforeSending) {
  const std::string destinationUnknown = "The destination folder's Dropbox path is unknown.";
  const std::string itemUnknown = "The item's Dropbox path is unknown.";
  const CloudItem noPath = dropboxItem("id:x", std::nullopt, true);
  const CloudItem docs = dropboxItem("id:docs", "/Docs", true);
  TempDir dir;
  const auto file = dir / "f";
  writeFileAtomically(file, "x");

  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("a", noPath); }),
            CloudError::invalidResponse(destinationUnknown));
  EXPECT_EQ(cloudErrorOf([&] { provider_.move(docs, noPath); }), CloudError::invalidResponse(destinationUnknown));
  EXPECT_EQ(cloudErrorOf([&] { provider_.copy(docs, noPath); }), CloudError::invalidResponse(destinationUnknown));
  EXPECT_EQ(cloudErrorOf([&] { provider_.upload(file, "a", noPath, {}); }),
            CloudError::invalidResponse(destinationUnknown));
  EXPECT_EQ(cloudErrorOf([&] { provider_.rename(noPath, "a"); }), CloudError::invalidResponse(itemUnknown));
  EXPECT_EQ(cloudErrorOf([&] { provider_.replaceContents(noPath, file, {}); }),
            CloudError::invalidResponse(itemUnknown));

  // A name with "/" would silently become a nested path ("2024/25" copied from Google Drive).
  const CloudError refused = CloudError::invalidName("That name isn't allowed by Dropbox.");
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("2024/25"),
                                  std::string("a\0b", 3), std::string("bad\xff")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder(name, docs); }), refused);
    EXPECT_EQ(cloudErrorOf([&] { provider_.rename(dropboxItem("id:a", "/Docs/a"), name); }), refused);
    EXPECT_EQ(cloudErrorOf([&] { provider_.upload(file, name, docs, {}); }), refused);
    CloudItem named = dropboxItem("id:a", "/Docs/a");
    named.name = name;
    EXPECT_EQ(cloudErrorOf([&] { provider_.move(named, provider_.rootFolder()); }), refused);
  }
  EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST_F(DropboxRpcTest, FailuresArriveMappedOrAsInvalidResponses) {
  transport_->reply(409, R"({"error_summary":"path/conflict/folder/..","error":{".tag":"path"}})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("Docs", provider_.rootFolder()); }),
            CloudError::conflict("An item with that name already exists."));

  // The field-less delete reply still has to be JSON.
  transport_->reply(200, "");
  EXPECT_EQ(cloudErrorOf([&] { provider_.deleteItem(dropboxItem("id:a", "/a")); })->kind(),
            CloudError::Case::invalidResponse);
  transport_->reply(200, R"({"entries":[],"cursor":"c"})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.list(provider_.rootFolder(), std::nullopt); })->kind(),
            CloudError::Case::invalidResponse);

  // A deleted entry, or one without an id, is not an item.
  transport_->reply(200, R"({".tag":"deleted","name":"x"})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.fetchItem("id:x"); }), CloudError::notFound());
  transport_->reply(200, R"({"id":"id:x","name":"x","path_display":"/x"})");
  EXPECT_FALSE(provider_.fetchItem("id:x").isFolder);
}

// --- Temporary links --------------------------------------------------------------------------------

TEST_F(DropboxRpcTest, TemporaryLinksArePreauthorisedAndUsableForThreeAndAHalfHours) {
  transport_->reply(200, R"({"metadata":{},"link":"https://dl.example.com/cd/0/get/abc/file"})");
  const ContentLocation location = provider_.contentLocation(dropboxItem("id:a", "/a"));
  EXPECT_EQ(location.url, "https://dl.example.com/cd/0/get/abc/file");
  EXPECT_FALSE(location.authorize);
  EXPECT_EQ(location.expires, clock_->now().addingSeconds(12'600));

  for (const char* link : {"not a link", "http://dl.example.com/plain", "ftp://x/y"}) {
    transport_->reply(200, Json{{"link", link}}.dump());
    EXPECT_EQ(cloudErrorOf([&] { provider_.contentLocation(dropboxItem("id:a", "/a")); }),
              CloudError::invalidResponse("Dropbox returned an invalid link."))
        << link;
  }
}

// --- Change feed ------------------------------------------------------------------------------------

TEST_F(DropboxRpcTest, ChangePagesReportUpdatesAndDeletionsByPath) {
  transport_->reply(200, R"({"entries":[
      {".tag":"deleted","name":"b.txt","path_lower":"/a/b.txt","path_display":"/A/b.txt"},
      {".tag":"deleted","name":"C.txt","path_display":"/A/C.txt"},
      {".tag":"deleted","name":"n"},
      {".tag":"file","id":"id:1","name":"f","path_display":"/f"},
      {".tag":"file","name":"noid"}],"cursor":"c2","has_more":true})");
  const ChangeBatch batch = provider_.changes("c1");
  EXPECT_THAT(batch.deletedPaths, ElementsAre("/a/b.txt", "/a/c.txt"));
  ASSERT_EQ(batch.updated.size(), 1u);
  EXPECT_EQ(batch.updated[0].remoteID, "id:1");
  EXPECT_TRUE(batch.deletedIDs.empty());
  EXPECT_EQ(batch.nextToken, "c2");
  EXPECT_TRUE(batch.hasMore);

  const auto sent = transport_->request(0);
  EXPECT_EQ(sent.url, std::string(kAPI) + "files/list_folder/continue");
  EXPECT_EQ(sent.body, R"({"cursor":"c1"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.idleTimeoutSeconds, 120);
  EXPECT_EQ(sent.deadlineSeconds, 120);
}

TEST_F(DropboxRpcTest, ChangePageWithoutTagsComesBackEmptyWithTheNewCursor) {
  transport_->reply(200,
                    R"({"entries":[{"id":"id:1","name":"f","path_display":"/f"}],"cursor":"c9","has_more":false})");
  const ChangeBatch batch = provider_.changes("c1");
  EXPECT_TRUE(batch.updated.empty());
  EXPECT_TRUE(batch.deletedPaths.empty());
  EXPECT_EQ(batch.nextToken, "c9");
  EXPECT_FALSE(batch.hasMore);
}

TEST_F(DropboxRpcTest, ChangeFeedErrors) {
  transport_->reply(409, R"({"error_summary":"reset/...","error":{".tag":"reset"}})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes("old"); }), CloudError::changeTokenExpired());
  transport_->reply(409, R"({"error_summary":"path/not_found/.."})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes("old"); }), CloudError::notFound());
  transport_->reply(400, "reset");
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes("old"); }), CloudError::http(400, "Dropbox: reset"));

  // A reply that is not a change page is a decoding error of its own, not a CloudError.
  for (const char* body : {R"({"entries":[],"has_more":false})", "not json", ""}) {
    transport_->reply(200, body);
    EXPECT_THROW(provider_.changes("c"), DecodingError) << body;
  }
}

// --- Download ---------------------------------------------------------------------------------------

TEST_F(DropboxRpcTest, DownloadSendsNoBodyNoContentTypeAndNeverReplacesAFile) {
  TempDir dir;
  writeFileAtomically(dir / "a.txt", "existing");
  transport_->reply(200, "new bytes");
  transport_->reply(200, "again");
  const CloudItem item = dropboxItem("id:a", "/Docs/a.txt");
  std::vector<double> fractions;
  const auto first = provider_.download(item, dir.path(), false, [&](double f) { fractions.push_back(f); });
  const auto second = provider_.download(item, dir.path(), true, {});
  EXPECT_EQ(first, dir / "a 2.txt");
  EXPECT_EQ(second, dir / "a 3.txt");
  EXPECT_EQ(readFileIfExists(dir / "a.txt"), "existing");
  EXPECT_EQ(readFileIfExists(first), "new bytes");
  EXPECT_EQ(readFileIfExists(second), "again");
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);

  for (const auto& sent : transport_->requests()) {
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, std::string(kContent) + "files/download");
    EXPECT_FALSE(sent.hasBody);
    EXPECT_FALSE(sent.header("Content-Type"));
    EXPECT_EQ(sent.header("Dropbox-API-Arg"), R"({"path":"id:a"})");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
  }

  // Folders are refused without a request; a failed download leaves nothing behind.
  EXPECT_EQ(cloudErrorOf([&] { provider_.download(dropboxItem("id:d", "/d", true), dir.path(), false, {}); }),
            CloudError::unsupported("Folders are downloaded item by item."));
  transport_->reply(409, R"({"error_summary":"path/not_found/.."})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.download(item, dir.path(), false, {}); }), CloudError::notFound());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

}  // namespace
}  // namespace qm::testing
