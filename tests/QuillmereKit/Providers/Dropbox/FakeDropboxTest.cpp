// The fake Dropbox service against the service's published behaviour, spoken to directly over curl,
// so that the provider's end-to-end tests rest on a faithful fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Http/CurlTransport.h"
#include "Platform/Json.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs a fake Dropbox server and talks to it with real HTTP requests, checking statuses, headers
// and bodies. GoogleTest builds the fixture anew for each test, so files, cursors, sessions and
// faults don't carry over from one test to the next. The helpers funnel into one sender: rpc puts
// its argument in a JSON body on the API host, content puts it in a header on the content host,
// and tempLink goes through rpc. Tests also reach past HTTP into the fake, to seed or inspect its
// store and to force resets, expiries and faults.
class FakeDropboxTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the server is up before a test or helper
  // asks it for a base URL or token.
  FakeDropboxTest() { fake_.start(); }

  HttpResponse send(std::string method, std::string url, HttpHeaders headers, std::string body = {},
                    bool withToken = true) {
    // With withToken false the headers go out as given, which lets a test send no Authorization at
    // all or a bad one of its own.
    if (withToken) headers.set("Authorization", "Bearer " + fake_.accessToken());
    HttpRequest request{.method = std::move(method), .url = std::move(url), .headers = std::move(headers)};
    // An empty string leaves the request's body unset, so a caller can't tell the two apart:
    // passing "" means no body here.
    if (!body.empty()) request.body = std::move(body);
    return transport_->send(request);
  }
  HttpResponse rpc(const std::string& route, const std::string& body,
                   const std::string& contentType = "application/json") {
    HttpHeaders headers;
    // An empty contentType means that this helper sets no Content-Type header, which differs from
    // leaving the argument out, where JSON is the default.
    if (!contentType.empty()) headers.set("Content-Type", contentType);
    return send("POST", fake_.apiBaseURL() + "/2/" + route, headers, body);
  }
  HttpResponse content(const std::string& route, const std::string& argument, const std::string& body = {},
                       HttpHeaders headers = {}) {
    headers.set("Dropbox-API-Arg", argument);
    return send("POST", fake_.contentBaseURL() + "/2/" + route, headers, body);
  }
  std::string tempLink(const std::string& path) {
    const auto reply = rpc("files/get_temporary_link", Json{{"path", path}}.dump());
    // ASSERT_EQ returns without a value and so won't compile in a function that returns a string;
    // EXPECT_EQ records the failure and carries on.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parseJson(reply.body).at("link").get<std::string>();
  }

  FakeDropbox fake_;
  std::shared_ptr<HttpTransport> transport_ = CurlTransport::shared();
};

TEST(FakeDropboxContentHashTest, MatchesThePublishedVectors) {
  EXPECT_EQ(FakeDropbox::contentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FakeDropbox::contentHash("hello world"),
            "bc62d4b80d9e36da29c16c5d4d9f11731f36052c72401a76c23c0fb5a9b74423");
  // One byte more than 4 MiB (4 * 1024 * 1024 = 4,194,304), so the input fills one hash block and
  // spills a single byte into a second. An implementation that hashed the input as one piece, or
  // dropped the short last block, would fail here.
  std::string twoBlocks(4'194'305, '\0');
  // The bytes run 0, 7, 14 and so on, wrapping at 251 (i = 36 gives 252 % 251 = 1). The pattern
  // repeats every 251 bytes, which doesn't divide the block size, so shifted or swapped data shows
  // up in the hash.
  for (std::size_t i = 0; i < twoBlocks.size(); ++i) twoBlocks[i] = static_cast<char>((i * 7) % 251);
  EXPECT_EQ(FakeDropbox::contentHash(twoBlocks), "4cbe6c3801a7708e3067f989a7fee908c87623876241605499202eb794a83c29");
}

TEST_F(FakeDropboxTest, RpcCallsAreCheckedAsTheServiceChecksThem) {
  // Void routes take no body at all, or "null" as JSON.
  EXPECT_EQ(rpc("users/get_space_usage", "", "").status, 200);
  EXPECT_EQ(rpc("users/get_current_account", "null").status, 200);
  // The same route accepts a call with no body when no JSON is announced; here the header promises
  // JSON and an empty body isn't any.
  EXPECT_EQ(rpc("users/get_current_account", "", "application/json").status, 400);

  // Each row has one defect, and text is a fragment of the message it must produce. In the fifth
  // row the last parenthesis closes the raw string, so the JSON lacks its closing brace. The sixth
  // shows that the empty path, which list_folder takes as the root, is refused by get_metadata.
  const struct {
    std::string route;
    std::string body;
    std::string contentType;
    std::string text;
  } malformed[] = {
      {"files/list_folder", R"({"path":"","bogus":1})", "application/json", "unknown field 'bogus'"},
      {"files/list_folder", R"({"path":1})", "application/json", "path: expected string"},
      {"files/list_folder", R"({"recursive":true})", "application/json", "missing required field 'path'"},
      {"files/list_folder", R"({"path":""})", "application/x-www-form-urlencoded", "Content-Type"},
      {"files/list_folder", R"({"path":"")", "application/json", "could not decode input as JSON"},
      {"files/get_metadata", R"({"path":""})", "application/json", "did not match pattern"},
  };
  for (const auto& c : malformed) {
    const auto reply = rpc(c.route, c.body, c.contentType);
    EXPECT_EQ(reply.status, 400) << c.body;
    // These errors come as plain text rather than JSON, which is why the body is searched instead
    // of parsed.
    EXPECT_THAT(reply.headers.value("Content-Type").value_or(""), StartsWith("text/plain"));
    EXPECT_THAT(reply.body, HasSubstr(c.text));
  }

  // A missing token and a wrong one are told apart: the first is a malformed request (400), the
  // second an authentication failure (401) with a tagged JSON error.
  const auto noToken = send("POST", fake_.apiBaseURL() + "/2/users/get_space_usage", {}, {}, false);
  EXPECT_EQ(noToken.status, 400);
  const auto badToken =
      send("POST", fake_.apiBaseURL() + "/2/users/get_space_usage", {{"Authorization", "Bearer nope"}}, {}, false);
  EXPECT_EQ(badToken.status, 401);
  EXPECT_EQ(parseJson(badToken.body).at("error").at(".tag"), "invalid_access_token");
}

TEST_F(FakeDropboxTest, RouteErrorsAre409WithASummaryAndATaggedError) {
  const auto missing = rpc("files/get_metadata", R"({"path":"/nothing.txt"})");
  EXPECT_EQ(missing.status, 409);
  const Json body = parseJson(missing.body);
  // The summary ends in a run of dots whose length isn't fixed, so the pattern accepts one or
  // more.
  EXPECT_THAT(body.at("error_summary").get<std::string>(), MatchesRegex("path/not_found/\\.+"));
  EXPECT_EQ(body.at("error"), Json({{".tag", "path"}, {"path", {{".tag", "not_found"}}}}));

  fake_.addFile("/a.txt", "x");
  const auto conflict = rpc("files/create_folder_v2", R"({"path":"\/A.TXT"})");
  EXPECT_EQ(parseJson(conflict.body).at("error"),
            Json({{".tag", "path"}, {"path", {{".tag", "conflict"}, {"conflict", {{".tag", "file"}}}}}}));

  // The cursor has to be taken before resetCursors, since the test is about one issued earlier
  // that has become unusable.
  const std::string cursor =
      parseJson(rpc("files/list_folder/get_latest_cursor", R"({"path":""})").body).at("cursor").get<std::string>();
  fake_.resetCursors();
  const auto reset = rpc("files/list_folder/continue", Json{{"cursor", cursor}}.dump());
  EXPECT_EQ(reset.status, 409);
  EXPECT_EQ(parseJson(reset.body).at("error"), Json({{".tag", "reset"}}));
}

TEST_F(FakeDropboxTest, ListingsHoldAFoldersItemsOfTheMoment) {
  // The files are added out of order and their folders are left implicit. /Docs2 shares its first
  // letters with /Docs, so a listing that compared bare prefixes would wrongly take in
  // /Docs2/x.txt.
  for (const char* path : {"/Docs/b.txt", "/Docs/A.txt", "/Docs/Sub/deep.txt", "/Docs/c.txt", "/Docs2/x.txt"}) {
    fake_.addFile(path, "x");
  }
  // Reads the first page and doesn't follow a cursor, which is enough while a test's few items fit
  // in one reply.
  const auto list = [this](const std::string& path, bool recursive) {
    std::vector<std::string> out;
    const auto reply = rpc("files/list_folder", Json{{"path", path}, {"recursive", recursive}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json page = parseJson(reply.body);
    for (const auto& entry : page.at("entries")) out.push_back(entry.at("path_display"));
    return out;
  };
  using Paths = std::vector<std::string>;
  // The lookup ignores case, yet the paths come back as they were stored. Sorting ignores case
  // too: by byte value, Sub would come before b.txt.
  EXPECT_EQ(list("/docs", false), (Paths{"/Docs/A.txt", "/Docs/b.txt", "/Docs/c.txt", "/Docs/Sub"}));
  EXPECT_EQ(list("", false), (Paths{"/Docs", "/Docs2"}));

  // Changes the tree by three ways, a move, a delete over the API and a removal straight from the
  // store, and the listings below must reflect each of them. Moving Sub takes deep.txt along.
  ASSERT_EQ(rpc("files/move_v2", R"({"from_path":"/Docs/Sub","to_path":"/Docs2/Sub"})").status, 200);
  ASSERT_EQ(rpc("files/delete_v2", R"({"path":"/Docs/b.txt"})").status, 200);
  fake_.removeItem("/Docs/c.txt");
  EXPECT_EQ(list("/Docs", false), (Paths{"/Docs/A.txt"}));
  EXPECT_EQ(list("/Docs2", false), (Paths{"/Docs2/Sub", "/Docs2/x.txt"}));
  // A recursive listing leaves out the folder that was asked for and puts each subfolder ahead of
  // its contents.
  EXPECT_EQ(list("/Docs2", true), (Paths{"/Docs2/Sub", "/Docs2/Sub/deep.txt", "/Docs2/x.txt"}));
  EXPECT_EQ(list("", true), (Paths{"/Docs", "/Docs/A.txt", "/Docs2", "/Docs2/Sub", "/Docs2/Sub/deep.txt",
                                   "/Docs2/x.txt"}));
  ASSERT_EQ(rpc("files/delete_v2", R"({"path":"/Docs2"})").status, 200);
  EXPECT_EQ(list("", true), (Paths{"/Docs", "/Docs/A.txt"}));
}

TEST_F(FakeDropboxTest, DownloadsTakeTheirArgumentInAHeaderOnly) {
  fake_.addFile("/Résumé.txt", "0123456789");
  const std::string argument = R"({"path":"\/R\u00e9sum\u00e9.txt"})";

  const auto whole = content("files/download", argument);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  const std::string result = whole.headers.value("Dropbox-API-Result").value_or("");
  EXPECT_THAT(result, HasSubstr(R"("name":"R\u00e9sum\u00e9.txt")"));
  // Where char is signed, a byte of 0x80 or more is negative and would pass the comparison; the
  // cast makes it count as large.
  for (char c : result) EXPECT_LT(static_cast<unsigned char>(c), 0x7F);

  // Both ends of a byte range are inclusive, so 2-4 is three bytes, and Content-Range gives the
  // full size of 10 after the slash.
  const auto part = content("files/download", argument, {}, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.headers.value("Content-Range"), "bytes 2-4/10");

  // A Content-Type (curl's default form type included), a body, or raw non-ASCII in the header: 400.
  EXPECT_EQ(content("files/download", argument, {}, {{"Content-Type", "application/x-www-form-urlencoded"}}).status,
            400);
  EXPECT_EQ(content("files/download", argument, "x", {{"Content-Type", "application/octet-stream"}}).status, 400);
  EXPECT_EQ(content("files/download", R"({"path":"/Résumé.txt"})").status, 400);
}

TEST_F(FakeDropboxTest, UploadSessionsCheckEveryOffset) {
  const HttpHeaders octets{{"Content-Type", "application/octet-stream"}};
  const auto start = content("files/upload_session/start", R"({"close":false})", "abc", octets);
  ASSERT_EQ(start.status, 200);
  const std::string session = parseJson(start.body).at("session_id").get<std::string>();
  // The offset is the number of bytes the session already holds, not the length of the piece being
  // sent.
  const auto cursor = [&](int offset) { return Json{{"session_id", session}, {"offset", offset}}; };

  // The session holds the 3 bytes of "abc", so offset 5 is refused and the reply names the right
  // one. The refused "de" isn't stored, as the next append at offset 3 succeeds and brings the
  // total to 5.
  const auto wrong = content("files/upload_session/append_v2", Json{{"cursor", cursor(5)}}.dump(), "de", octets);
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(parseJson(wrong.body).at("error"), Json({{".tag", "incorrect_offset"}, {"correct_offset", 3}}));
  EXPECT_EQ(content("files/upload_session/append_v2", Json{{"cursor", cursor(3)}}.dump(), "de", octets).status, 200);

  const Json commit{{"path", "/s.txt"}, {"mode", "add"}};
  // Finish reports the same offset mistake one level deeper than append, under lookup_failed. The
  // refusal neither closes the session nor keeps the "f": the retry at offset 5 works and the file
  // hashes as "abcdef".
  const auto early = content("files/upload_session/finish", Json{{"cursor", cursor(2)}, {"commit", commit}}.dump(),
                             "f", octets);
  EXPECT_EQ(parseJson(early.body).at("error"),
            Json({{".tag", "lookup_failed"}, {"lookup_failed", {{".tag", "incorrect_offset"}, {"correct_offset", 5}}}}));
  const auto finished = content("files/upload_session/finish",
                                Json{{"cursor", cursor(5)}, {"commit", commit}}.dump(), "f", octets);
  ASSERT_EQ(finished.status, 200) << finished.body;
  const Json metadata = parseJson(finished.body);
  EXPECT_FALSE(metadata.contains(".tag"));  // FileMetadata, not the tagged union
  EXPECT_EQ(metadata.at("content_hash"), FakeDropbox::contentHash("abcdef"));
  EXPECT_EQ(fake_.entry("/s.txt")->content, "abcdef");

  // Writing the same content again changes nothing; other content under "add" is a conflict.
  EXPECT_EQ(content("files/upload", R"({"path":"\/s.txt"})", "abcdef", octets).status, 200);
  // No mode is given, so the default applies, which behaves as "add": a file with different
  // content is not replaced.
  const auto taken = content("files/upload", R"({"path":"\/s.txt"})", "other", octets);
  EXPECT_EQ(taken.status, 409);
  EXPECT_THAT(parseJson(taken.body).at("error_summary").get<std::string>(), StartsWith("path/conflict/file/"));
}

// The service makes every missing folder of the path it writes to, for a single upload and a
// session's finish alike; a file in the way is a conflict.
TEST_F(FakeDropboxTest, UploadsMakeTheMissingFoldersAboveTheirPath) {
  const HttpHeaders octets{{"Content-Type", "application/octet-stream"}};
  ASSERT_EQ(content("files/upload", R"({"path":"/A/B/f.txt"})", "x", octets).status, 200);
  const auto start = content("files/upload_session/start", R"({"close":false})", "y", octets);
  ASSERT_EQ(start.status, 200);
  // Starting the session stored the single byte "y", so finish has to name offset 1. It sends no
  // further bytes of its own.
  const Json cursor{{"session_id", parseJson(start.body).at("session_id")}, {"offset", 1}};
  const auto finished = content("files/upload_session/finish",
                                Json{{"cursor", cursor}, {"commit", {{"path", "/C/g.txt"}}}}.dump(), "", octets);
  ASSERT_EQ(finished.status, 200) << finished.body;
  // Each folder is checked in the store and again through list_folder, so that one made implicitly
  // also works as a folder for API callers. The ASSERT keeps a missing entry from being
  // dereferenced.
  for (const char* folder : {"/A", "/A/B", "/C"}) {
    const auto entry = fake_.entry(folder);
    ASSERT_TRUE(entry) << folder;
    EXPECT_TRUE(entry->isFolder) << folder;
    const auto listed = rpc("files/list_folder", Json{{"path", folder}}.dump());
    EXPECT_EQ(listed.status, 200) << folder << ": " << listed.body;
  }
  EXPECT_EQ(fake_.entry("/C/g.txt")->content, "y");

  // f.txt is a file and can't hold h.txt. The conflict is reported as file_ancestor, unlike a
  // clash at the target path itself, and the refused upload must leave nothing behind.
  const auto below = content("files/upload", R"({"path":"/A/B/f.txt/h.txt"})", "z", octets);
  EXPECT_EQ(below.status, 409);
  EXPECT_THAT(parseJson(below.body).at("error_summary").get<std::string>(), StartsWith("path/conflict/file_ancestor/"));
  EXPECT_FALSE(fake_.entry("/A/B/f.txt/h.txt"));
}

TEST_F(FakeDropboxTest, TemporaryLinksServeRangesWithoutTokenUntilTheyExpire) {
  fake_.addFile("/f.bin", "abcdefghij");
  const std::string link = tempLink("/f.bin");
  EXPECT_THAT(link, StartsWith(fake_.linkBaseURL() + "/"));

  // The file has 10 bytes, so a range running past the end is cut short: 8-20 yields bytes 8 and
  // 9. A range that starts at 10, one past the last byte, has nothing to serve and gets 416
  // instead.
  const auto part = send("GET", link, {{"Range", "bytes=8-20"}}, {}, false);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "ij");
  EXPECT_EQ(send("GET", link, {{"Range", "bytes=10-20"}}, {}, false).status, 416);
  EXPECT_EQ(send("GET", link, {}, {}, false).body, "abcdefghij");
  EXPECT_EQ(send("GET", link, {{"Range", "bytes=0-1"}}, {}, true).status, 400);  // a leaked bearer token

  fake_.expireLinks();
  // Expiry strikes links already issued, with 410; the file itself is untouched, so a new link to
  // it works at once.
  EXPECT_EQ(send("GET", link, {{"Range", "bytes=0-1"}}, {}, false).status, 410);
  EXPECT_EQ(send("GET", tempLink("/f.bin"), {{"Range", "bytes=0-1"}}, {}, false).status, 206);
}

// The space used is kept as files change; it must follow every way bytes enter or leave the store.
TEST_F(FakeDropboxTest, SpaceUsedFollowsUploadsCopiesMovesAndDeletes) {
  const auto used = [&] { return parseJson(rpc("users/get_space_usage", "null").body).at("used").get<int>(); };
  fake_.addFile("/A/a.txt", "12345");
  fake_.addFile("/b.txt", "xy");
  EXPECT_EQ(used(), 7);
  // The upload names /B.TXT but replaces /b.txt, as case is ignored: 7 - 2 + 4 = 9. Counting it as
  // a second file would give 11.
  ASSERT_EQ(content("files/upload", R"({"path": "/B.TXT", "mode": "overwrite"})", "1234",
                    {{"Content-Type", "application/octet-stream"}})
                .status,
            200);
  EXPECT_EQ(used(), 9) << "an overwrite replaces the bytes";
  // The copy adds the 5 bytes of /A again, 9 + 5 = 14. Moving /A into /C afterwards shifts bytes
  // without adding any.
  ASSERT_EQ(rpc("files/copy_v2", R"({"from_path": "/A", "to_path": "/C"})").status, 200);
  EXPECT_EQ(used(), 14);
  ASSERT_EQ(rpc("files/move_v2", R"({"from_path": "/A", "to_path": "/C/A"})").status, 200);
  EXPECT_EQ(used(), 14);
  // /C now holds its own a.txt and the moved A/a.txt, 5 bytes each, so 14 - 10 leaves the 4 bytes
  // of /b.txt.
  ASSERT_EQ(rpc("files/delete_v2", R"({"path": "/C"})").status, 200);
  EXPECT_EQ(used(), 4) << "a folder deleted with everything below it";
  fake_.removeItem("/b.txt");
  EXPECT_EQ(used(), 0);
}

TEST_F(FakeDropboxTest, InjectedFaultsAnswerTheirRouteForTheirCount) {
  // The fault is used up by matching requests: two are throttled, with "7" handed on as
  // Retry-After, and the third gets the normal answer.
  fake_.injectFault(FakeDropbox::Fault::throttled("7").matching({.route = "users/get_space_usage"}).times(2));
  for (int i = 0; i < 2; ++i) {
    const auto limited = rpc("users/get_space_usage", "null");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.headers.value("Retry-After"), "7");
    EXPECT_THAT(limited.body, HasSubstr("too_many_requests"));
  }
  EXPECT_EQ(rpc("users/get_space_usage", "null").status, 200);

  // Without times() the fault answers a single request. It is set before the link is fetched, so
  // the route "link" must match requests to the link itself and not files/get_temporary_link, or
  // tempLink would use it up.
  fake_.injectFault(FakeDropbox::Fault::withStatus(503).matching({.route = "link"}));
  fake_.addFile("/f.bin", "abc");
  const std::string link = tempLink("/f.bin");
  EXPECT_EQ(send("GET", link, {{"Range", "bytes=0-0"}}, {}, false).status, 503);
  EXPECT_EQ(send("GET", link, {{"Range", "bytes=0-0"}}, {}, false).status, 206);
}

}  // namespace
}  // namespace qm::testing
