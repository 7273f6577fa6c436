// Wire-level tests of the Google Drive provider against a scripted transport: the exact requests it
// forms, and what it makes of the service's replies.

#include "QuillmereKit/Providers/GoogleDrive/GoogleDriveProvider.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "QuillmereKit/State/HiddenItems.h"
#include "tests/support/CloudErrorOf.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using testing::cloudErrorOf;
using testing::ScopedEnvironment;
using testing::ScriptedReply;
using testing::ScriptedTransport;
using testing::SentRequest;
using testing::TempDir;

const std::string kAPI = "https://www.googleapis.com/drive/v3";
const std::string kUpload = "https://www.googleapis.com/upload/drive/v3/files";
const std::string kFields =
    "id%2Cname%2CmimeType%2Csize%2CmodifiedTime%2Cparents%2Cmd5Checksum%2Csha1Checksum%2Csha256Checksum%2Cstarred%"
    "2CwebViewLink";
const std::string kListFields = "nextPageToken%2Cfiles%28" + kFields + "%29";
const std::string kFolderType = "application/vnd.google-apps.folder";

Json fileRecord(const std::string& id, const std::string& name, std::vector<std::string> parents = {"R1"},
                const std::string& mimeType = "text/plain") {
  return Json{{"id", id}, {"name", name}, {"mimeType", mimeType}, {"parents", parents}};
}

std::string page(const std::vector<Json>& files, const std::optional<std::string>& next = std::nullopt) {
  Json out{{"files", files}};
  if (next) out["nextPageToken"] = *next;
  return out.dump();
}

class GoogleDriveProviderTest : public ::testing::Test {
 protected:
  GoogleDriveProviderTest() {
    // Most tests start with the reachable folders loaded: root "R1", one visible folder "F1".
    provider.reachable().beginScan().store({"F1"}, "R1");
  }

  CloudItem item(const std::string& id, const std::string& name, bool isFolder = false,
                 std::optional<std::string> mimeType = "text/plain") const {
    return CloudItem{.accountID = account.id,
                     .provider = ProviderKind::googleDrive,
                     .remoteID = id,
                     .name = name,
                     .isFolder = isFolder,
                     .mimeType = isFolder ? std::optional<std::string>(kFolderType) : std::move(mimeType),
                     .parentIDs = {"root"}};
  }

  static std::optional<Json> body(const SentRequest& sent) {
    if (!sent.hasBody) return std::nullopt;
    return Json::parse(sent.body);
  }

  ScopedEnvironment env{Json{{"QMAppGroupID", "TEAM123456.org.quillmere.group"}}};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  CloudAccount account{.id = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"),
                       .provider = ProviderKind::googleDrive,
                       .providerUserID = "u",
                       .email = "u@example.com",
                       .displayName = "U"};
  std::shared_ptr<TokenManager> tokens = std::make_shared<TokenManager>(
      account.id, ProviderKind::googleDrive, OAuthTokens{.accessToken = "tok"}, false,
      TokenEndpoint(transport, Clock::system()));
  GoogleDriveProvider provider{account, tokens, {.transport = transport, .sleeper = sleeper}};
};

// --- Requests ----------------------------------------------------------------------------------

struct Expected {
  std::string method;
  std::string url;
  std::optional<Json> body;  // nothing: no body at all
};

struct RequestCase {
  std::string name;
  std::vector<ScriptedReply> replies;
  std::function<void(GoogleDriveProvider&, const std::function<CloudItem(std::string, std::string, bool)>&)> call;
  std::vector<Expected> expected;
};

TEST_F(GoogleDriveProviderTest, FormsEachRequestExactly) {
  const std::string emptyList = page({});
  const std::string aFile = fileRecord("ID", "a.txt").dump();
  const std::vector<RequestCase> cases = {
      {"profile",
       {ScriptedReply::json(200, R"({"user":{}})")},
       [](auto& p, auto&) { p.fetchProfile(); },
       {{"GET", kAPI + "/about?fields=user%28displayName%2CemailAddress%2CpermissionId%29", std::nullopt}}},
      {"quota",
       {ScriptedReply::json(200, R"({"storageQuota":{}})")},
       [](auto& p, auto&) { p.fetchQuota(); },
       {{"GET", kAPI + "/about?fields=storageQuota", std::nullopt}}},
      {"folder listing with a quote in the id",
       {ScriptedReply::json(200, emptyList)},
       [](auto& p, auto& item) { p.list(item("F'x", "F", true), std::string("P")); },
       {{"GET",
         kAPI + "/files?fields=" + kListFields +
             "&includeItemsFromAllDrives=true&orderBy=folder%2Cname_natural&pageSize=1000&pageToken=P"
             "&q=%27F%5C%27x%27%20in%20parents%20and%20trashed%20%3D%20false&spaces=drive&supportsAllDrives=true",
         std::nullopt}}},
      {"search with a quote and a backslash",
       {ScriptedReply::json(200, emptyList)},
       [](auto& p, auto&) { p.search("it's \\ok"); },
       {{"GET",
         kAPI + "/files?fields=" + kListFields +
             "&includeItemsFromAllDrives=true&pageSize=200"
             "&q=name%20contains%20%27it%5C%27s%20%5C%5Cok%27%20and%20trashed%20%3D%20false&spaces=drive"
             "&supportsAllDrives=true",
         std::nullopt}}},
      {"recent files",
       {ScriptedReply::json(200, emptyList)},
       [](auto& p, auto&) { p.recentFiles(7); },
       {{"GET",
         kAPI + "/files?fields=" + kListFields +
             "&includeItemsFromAllDrives=true&orderBy=viewedByMeTime%20desc&pageSize=7"
             "&q=trashed%20%3D%20false%20and%20mimeType%20%21%3D%20%27application%2Fvnd.google-apps.folder%27"
             "&spaces=drive&supportsAllDrives=true",
         std::nullopt}}},
      {"starred items",
       {ScriptedReply::json(200, emptyList)},
       [](auto& p, auto&) { p.remotelyStarredItems(); },
       {{"GET",
         kAPI + "/files?fields=" + kListFields +
             "&includeItemsFromAllDrives=true&pageSize=500&q=starred%20%3D%20true%20and%20trashed%20%3D%20false"
             "&spaces=drive&supportsAllDrives=true",
         std::nullopt}}},
      {"create folder",
       {ScriptedReply::json(200, fileRecord("N", "New", {"F1"}, kFolderType).dump())},
       [](auto& p, auto& item) { p.createFolder("New", item("F1", "F1", true)); },
       {{"POST", kAPI + "/files?fields=" + kFields + "&supportsAllDrives=true",
         Json{{"name", "New"}, {"mimeType", kFolderType}, {"parents", {"F1"}}}}}},
      {"rename",
       {ScriptedReply::json(200, aFile)},
       [](auto& p, auto& item) { p.rename(item("ID", "a.txt", false), "b.txt"); },
       {{"PATCH", kAPI + "/files/ID?fields=" + kFields + "&supportsAllDrives=true", Json{{"name", "b.txt"}}}}},
      {"delete moves to the trash",
       {ScriptedReply::json(200, aFile)},
       [](auto& p, auto& item) { p.deleteItem(item("ID", "a.txt", false)); },
       {{"PATCH", kAPI + "/files/ID?fields=" + kFields + "&supportsAllDrives=true", Json{{"trashed", true}}}}},
      {"unstar",
       {ScriptedReply::json(200, aFile)},
       [](auto& p, auto& item) { p.setStarred(item("ID", "a.txt", false), false); },
       {{"PATCH", kAPI + "/files/ID?fields=" + kFields + "&supportsAllDrives=true", Json{{"starred", false}}}}},
      {"copy keeps the name",
       {ScriptedReply::json(200, fileRecord("C", "a.txt").dump())},
       [](auto& p, auto& item) { p.copy(item("ID", "a.txt", false), item("D", "D", true)); },
       {{"POST", kAPI + "/files/ID/copy?fields=" + kFields + "&supportsAllDrives=true",
         Json{{"name", "a.txt"}, {"parents", {"D"}}}}}},
      {"move removes the service's parents, not the shown ones",
       {ScriptedReply::json(200, R"({"parents":["A","B"]})"), ScriptedReply::json(200, aFile)},
       [](auto& p, auto& item) { p.move(item("ID", "a.txt", false), item("D", "D", true)); },
       {{"GET", kAPI + "/files/ID?fields=parents&supportsAllDrives=true", std::nullopt},
        {"PATCH", kAPI + "/files/ID?addParents=D&fields=" + kFields + "&removeParents=A%2CB&supportsAllDrives=true",
         Json::object()}}},
      {"move of an item without parents",
       {ScriptedReply::json(200, R"({})"), ScriptedReply::json(200, aFile)},
       [](auto& p, auto& item) { p.move(item("ID", "a.txt", false), item("D", "D", true)); },
       {{"GET", kAPI + "/files/ID?fields=parents&supportsAllDrives=true", std::nullopt},
        {"PATCH", kAPI + "/files/ID?addParents=D&fields=" + kFields + "&supportsAllDrives=true", Json::object()}}},
      {"an id is one path segment",
       {ScriptedReply::json(200, aFile)},
       [](auto& p, auto& item) { p.rename(item("a/b?c#d", "a.txt", false), "b"); },
       {{"PATCH", kAPI + "/files/a%2Fb%3Fc%23d?fields=" + kFields + "&supportsAllDrives=true",
         Json{{"name", "b"}}}}},
      {"fetch item",
       {ScriptedReply::json(200, aFile)},
       [](auto& p, auto&) { p.fetchItem("ID"); },
       {{"GET", kAPI + "/files/ID?fields=" + kFields, std::nullopt}}},
      {"root folder id",
       {ScriptedReply::json(200, R"({"id":"R1"})")},
       [](auto& p, auto&) { p.rootParentID(); },
       {{"GET", kAPI + "/files/root?fields=id", std::nullopt}}},
      {"start token",
       {ScriptedReply::json(200, R"({"startPageToken":"5"})")},
       [](auto& p, auto&) { p.latestChangeToken(); },
       {{"GET", kAPI + "/changes/startPageToken", std::nullopt}}},
      {"changes",
       {ScriptedReply::json(200, R"({"changes":[],"newStartPageToken":"6"})")},
       [](auto& p, auto&) { p.changes("T 1"); },
       {{"GET",
         kAPI +
             "/changes?fields=nextPageToken%2CnewStartPageToken%2Cchanges%28fileId%2Cremoved%2Cfile%28" + kFields +
             "%2Ctrashed%29%29&includeRemoved=true&pageSize=1000&pageToken=T%201&spaces=drive",
         std::nullopt}}},
  };
  const auto makeItem = [this](std::string id, std::string name, bool isFolder) {
    return item(std::move(id), std::move(name), isFolder);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<ScriptedTransport>();
    for (const auto& reply : c.replies) scripted->reply(reply);
    GoogleDriveProvider p(account, tokens, {.transport = scripted, .sleeper = sleeper});
    p.reachable().beginScan().store({"F1"}, "R1");
    c.call(p, makeItem);
    const auto sent = scripted->requests();
    ASSERT_EQ(sent.size(), c.expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].method, c.expected[i].method);
      EXPECT_EQ(sent[i].url, c.expected[i].url);
      EXPECT_EQ(body(sent[i]), c.expected[i].body);
      EXPECT_EQ(sent[i].header("Authorization"), "Bearer tok");
      EXPECT_EQ(sent[i].idleTimeoutSeconds, 60);
      EXPECT_EQ(sent[i].deadlineSeconds, 60);
      if (c.expected[i].body) {
        EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
      }
    }
  }
}

TEST_F(GoogleDriveProviderTest, DescribesItsRootAndCapabilities) {
  EXPECT_EQ(provider.capabilities().rawValue, 29);
  EXPECT_FALSE(provider.canCopy(item("F", "F", true)));
  const CloudItem root = provider.rootFolder();
  EXPECT_EQ(root.remoteID, "root");
  EXPECT_EQ(root.name, "My Drive");
  EXPECT_TRUE(root.isFolder);
  EXPECT_EQ(root.mimeType, kFolderType);
  EXPECT_TRUE(root.parentIDs.empty());
  EXPECT_EQ(provider.asRangeReadable(), &provider);
}

TEST_F(GoogleDriveProviderTest, BuildsURLsWithSupportsAllDrivesOnlyForFiles) {
  EXPECT_EQ(GoogleDriveProvider::url("about", {{"fields", "x"}}), kAPI + "/about?fields=x");
  EXPECT_EQ(GoogleDriveProvider::url("files/abc/export", {{"mimeType", "a/b"}}),
            kAPI + "/files/abc/export?mimeType=a%2Fb&supportsAllDrives=true");
  EXPECT_EQ(GoogleDriveProvider::url("files", {{"supportsAllDrives", "false"}}),
            kAPI + "/files?supportsAllDrives=false");
  EXPECT_EQ(GoogleDriveProvider::escapedQueryValue("O'Brien\\x"), "O\\'Brien\\\\x");
}

TEST_F(GoogleDriveProviderTest, RefusesBeforeSendingWhatTheServiceWouldMisread) {
  const std::string invalid = "bad\xff name";
  TempDir dir;
  writeFileAtomically(dir / "f", "x");
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"create folder", [&] { provider.createFolder(invalid, provider.rootFolder()); }},
      {"rename", [&] { provider.rename(item("ID", "a"), invalid); }},
      {"copy", [&] { provider.copy(item("ID", invalid), item("D", "D", true)); }},
      {"upload", [&] { provider.upload(dir / "f", invalid, provider.rootFolder(), {}); }},
      {"copy of a folder", [&] { provider.copy(item("ID", "f", true), item("D", "D", true)); }},
      {"replace a Sheets file",
       [&] { provider.replaceContents(item("ID", "s", false, "application/vnd.google-apps.spreadsheet"), dir / "f", {}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const CloudError& error) {
      EXPECT_EQ(error.kind(), CloudError::Case::unsupported);
    }
  }
  EXPECT_EQ(transport->requestCount(), 0u);
}

TEST_F(GoogleDriveProviderTest, ContentLocationIsTheMediaURLWithTheToken) {
  const ContentLocation location = provider.contentLocation(item("a/b", "a.pdf", false, "application/pdf"));
  EXPECT_EQ(location.url, kAPI + "/files/a%2Fb?acknowledgeAbuse=false&alt=media&supportsAllDrives=true");
  EXPECT_TRUE(location.authorize);
  EXPECT_FALSE(location.expires);
  try {
    provider.contentLocation(item("d", "Doc", false, "application/vnd.google-apps.document"));
    ADD_FAILURE();
  } catch (const CloudError& error) {
    EXPECT_EQ(error.message(), "Google Docs, Sheets and Slides can't be read partially.");
  }
  EXPECT_EQ(transport->requestCount(), 0u);
}

// --- Mapping -----------------------------------------------------------------------------------

TEST_F(GoogleDriveProviderTest, MapsSizesStrictly) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases = {
      {"1048576", 1048576}, {"+7", 7},           {"0", 0},
      {"", std::nullopt},   {"12a", std::nullopt}, {"9223372036854775808", std::nullopt},
      {"-5", std::nullopt}, {"-0", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    GoogleDriveProvider::GFile file{.id = "x", .name = "x", .size = text};
    EXPECT_EQ(provider.cloudItem(file).size, expected) << text.value_or("(absent)");
  }
}

TEST_F(GoogleDriveProviderTest, MapsTheOtherFields) {
  const auto file = decodeJson<GoogleDriveProvider::GFile>(parseJson(R"({
      "id": "abc", "name": "a.txt", "mimeType": "text/plain", "modifiedTime": "2024-05-06T07:08:09.123Z",
      "parents": ["F1"], "md5Checksum": "ABCDEF", "sha256Checksum": "DD", "starred": true,
      "webViewLink": "https://drive.google.com/file/d/abc/view", "kind": "drive#file"})"));
  const CloudItem mapped = provider.cloudItem(file);
  EXPECT_EQ(mapped.accountID, account.id);
  EXPECT_EQ(mapped.remoteID, "abc");
  EXPECT_FALSE(mapped.isFolder);
  EXPECT_EQ(mapped.parentIDs, std::vector<std::string>{"F1"});
  ASSERT_TRUE(mapped.modifiedAt);
  EXPECT_EQ(*mapped.modifiedAt, *parseISO8601Date("2024-05-06T07:08:09.123Z"));
  ASSERT_EQ(mapped.hashes.size(), 2u);
  EXPECT_EQ(mapped.hashes[0], ContentHash::make(HashAlgorithm::md5, "abcdef"));
  EXPECT_EQ(mapped.hashes[1].algorithm, HashAlgorithm::sha256);
  EXPECT_TRUE(mapped.isStarredRemotely);
  EXPECT_EQ(mapped.webURL, "https://drive.google.com/file/d/abc/view");

  const CloudItem bare = provider.cloudItem({.id = "b", .name = "b", .webViewLink = "not a url"});
  EXPECT_FALSE(bare.isFolder);
  EXPECT_FALSE(bare.mimeType);
  EXPECT_FALSE(bare.isStarredRemotely);
  EXPECT_FALSE(bare.webURL);
  EXPECT_EQ(bare.parentIDs, std::vector<std::string>{"root"});  // no parents once loaded
  EXPECT_TRUE(provider.cloudItem({.id = "f", .name = "f", .mimeType = kFolderType}).isFolder);

  EXPECT_THROW(decodeJson<GoogleDriveProvider::GFile>(parseJson(R"({"id":"x"})")), DecodingError);
  EXPECT_THROW(decodeJson<GoogleDriveProvider::GFile>(parseJson(R"({"id":"x","name":"y","size":5})")),
               DecodingError);
}

TEST_F(GoogleDriveProviderTest, MapsErrorReplies) {
  struct Case {
    int status;
    std::string body;
    CloudError expected;
  };
  const auto envelope = [](const std::string& reason, const std::string& message) {
    return Json{{"error", {{"code", 403}, {"message", message}, {"errors", {{{"reason", reason}}}}}}}.dump();
  };
  const Case cases[] = {
      {404, envelope("rateLimitExceeded", "x"), CloudError::notFound()},
      {403, envelope("userRateLimitExceeded", "x"), CloudError::rateLimited()},
      {429, envelope("rateLimitExceeded", "x"), CloudError::rateLimited()},
      {403, envelope("storageQuotaExceeded", "x"), CloudError::quotaExceeded()},
      {403, envelope("insufficientFilePermissions", "x"),
       CloudError::http(403, "You don't have permission to change this item.")},
      {403, envelope("forbidden", "Nope"), CloudError::http(403, "Nope")},
      {500, "<html>oops</html>", CloudError::http(500, "")},
      {404, "", CloudError::notFound()},
      {400, R"({"error":{"message":"m","errors":[{"reason":"other"},{"reason":"quotaExceeded"}]}})",
       CloudError::http(400, "m")},
      {400, R"({"error":{"errors":[]}})", CloudError::http(400, "")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoogleDriveProvider::mapError(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

TEST_F(GoogleDriveProviderTest, ReadsProfileAndQuota) {
  struct Case {
    std::string reply;
    AccountProfile expected;
  };
  const Case profiles[] = {
      {R"({"user":{"displayName":"D","emailAddress":"e@x","permissionId":"P"}})", {"P", "e@x", "D"}},
      {R"({"user":{"emailAddress":"e@x"}})", {"e@x", "e@x", "e@x"}},
      {R"({"user":{}})", {"", "", ""}},
  };
  for (const auto& c : profiles) {
    transport->reply(ScriptedReply::json(200, c.reply));
    EXPECT_EQ(provider.fetchProfile(), c.expected) << c.reply;
  }
  struct QuotaCase {
    std::string reply;
    StorageQuota expected;
  };
  const QuotaCase quotas[] = {
      {R"({"storageQuota":{"limit":"100","usage":"25"}})", {25, 100}},
      {R"({"storageQuota":{"limit":"100"}})", {0, 100}},
      {R"({"storageQuota":{"usage":"25"}})", {25, std::nullopt}},
      {R"({"storageQuota":{"limit":"abc","usage":"x"}})", {0, std::nullopt}},
  };
  for (const auto& c : quotas) {
    transport->reply(ScriptedReply::json(200, c.reply));
    EXPECT_EQ(provider.fetchQuota(), c.expected) << c.reply;
  }
}

// --- Listings, reachable folders and hidden items ------------------------------------------------

TEST_F(GoogleDriveProviderTest, RootListingReloadsFoldersAndKeepsItemsAtEitherRoot) {
  HiddenItems::hide({"hidden"}, account.id);
  transport->reply(ScriptedReply::json(200, R"({"id":"R1"})"));
  transport->reply(ScriptedReply::json(200, page({fileRecord("F1", "F1", {"R1"}, kFolderType)})));
  transport->reply(ScriptedReply::json(
      200, page({fileRecord("F1", "F1", {"R1"}, kFolderType), fileRecord("a", "a", {"R1"}),
                 fileRecord("b", "b", {"root"}), fileRecord("inside", "inside", {"F1"})},
                "p2")));
  transport->reply(ScriptedReply::json(
      200, page({fileRecord("picked", "picked", {"Invisible"}), fileRecord("hidden", "hidden", {"R1"}),
                 fileRecord("orphan", "orphan", {})})));

  const CloudPage root = provider.list(provider.rootFolder(), std::string("ignored"));
  std::vector<std::string> ids;
  for (const auto& i : root.items) ids.push_back(i.remoteID);
  EXPECT_EQ(ids, (std::vector<std::string>{"F1", "a", "b", "picked", "orphan"}));
  EXPECT_EQ(root.items[3].parentIDs, std::vector<std::string>{"root"});
  EXPECT_FALSE(root.nextPageToken);

  const auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].url, kAPI + "/files/root?fields=id");
  EXPECT_EQ(sent[1].url,
            kAPI + "/files?fields=" + kListFields +
                "&includeItemsFromAllDrives=true&pageSize=1000&q=mimeType%20%3D%20%27application%2Fvnd.google-apps."
                "folder%27%20and%20trashed%20%3D%20false&spaces=drive&supportsAllDrives=true");
  EXPECT_EQ(sent[2].url, kAPI + "/files?fields=" + kListFields +
                             "&includeItemsFromAllDrives=true&orderBy=folder%2Cname_natural&pageSize=1000"
                             "&q=trashed%20%3D%20false&spaces=drive&supportsAllDrives=true");
  EXPECT_NE(sent[3].url.find("&pageToken=p2&"), std::string::npos);
}

TEST_F(GoogleDriveProviderTest, FolderListingPassesPageTokensThrough) {
  transport->reply(ScriptedReply::json(200, page({fileRecord("a", "a", {"F1"})}, "next")));
  transport->reply(ScriptedReply::json(200, page({fileRecord("b", "b", {"F1"})})));
  const CloudPage first = provider.list(item("F1", "F1", true), std::nullopt);
  EXPECT_EQ(first.nextPageToken, "next");
  EXPECT_EQ(first.items.at(0).parentIDs, std::vector<std::string>{"F1"});
  const CloudPage last = provider.list(item("F1", "F1", true), first.nextPageToken);
  EXPECT_FALSE(last.nextPageToken);
  EXPECT_EQ(transport->requests()[0].url.find("pageToken"), std::string::npos);
}

TEST_F(GoogleDriveProviderTest, ListingLeavesOutFilesThatDoNotDecode) {
  testing::LogLines log;
  const auto skipped = [&log] { return log.messages({.level = LogLevel::error, .category = "listing"}); };
  transport->reply(ScriptedReply::json(200, R"({"files":[
      {"id":"a","name":"a","parents":["F1"]},
      {"id":"s","name":"\udc00 lone","parents":["F1"]},
      {"id":"n","parents":["F1"]},
      {"id":"b","name":"b","parents":["F1"]}],"nextPageToken":"next"})"));
  const CloudPage listed = provider.list(item("F1", "F1", true), std::nullopt);
  const auto lines = skipped();
  ASSERT_EQ(listed.items.size(), 2u);
  EXPECT_EQ(listed.items[0].remoteID, "a");
  EXPECT_EQ(listed.items[1].remoteID, "b");
  EXPECT_EQ(listed.nextPageToken, "next");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("Google Drive: skipped an entry of a listing: "), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"files[1].name\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"files[2].name\""), std::string::npos) << lines[1];
}

TEST_F(GoogleDriveProviderTest, LoadsReachableFoldersOnceUnlessForced) {
  GoogleDriveProvider fresh(account, tokens, {.transport = transport, .sleeper = sleeper});
  transport->reply(ScriptedReply::json(200, R"({"id":"R9"})"));
  transport->reply(ScriptedReply::json(200, page({fileRecord("A", "A", {}, kFolderType)}, "2")));
  transport->reply(ScriptedReply::json(200, page({fileRecord("B", "B", {}, kFolderType)}, "3")));
  transport->reply(ScriptedReply::json(200, page({fileRecord("C", "C", {}, kFolderType)})));
  fresh.loadReachableFolders(false);
  fresh.loadReachableFolders(false);
  EXPECT_EQ(transport->requestCount(), 4u);
  EXPECT_EQ(fresh.reachable().rootID(), "R9");
  for (const char* id : {"A", "B", "C"}) EXPECT_TRUE(fresh.reachable().contains(id)) << id;

  // Forced: the root refused with 403 is "root"; a failing page keeps the earlier set.
  transport->reply(ScriptedReply::json(403, R"({"error":{"message":"no"}})"));
  transport->reply(ScriptedReply::json(200, page({fileRecord("D", "D", {}, kFolderType)}, "2")));
  transport->reply(ScriptedReply::json(500, "{}"));
  EXPECT_THROW(fresh.loadReachableFolders(true), CloudError);
  EXPECT_TRUE(fresh.reachable().contains("A"));
  EXPECT_FALSE(fresh.reachable().contains("D"));

  transport->reply(ScriptedReply::json(404, "{}"));
  transport->reply(ScriptedReply::json(200, page({})));
  fresh.loadReachableFolders(true);
  EXPECT_EQ(fresh.reachable().rootID(), "root");
  EXPECT_FALSE(fresh.reachable().contains("A"));

  // Picked items are fetched after a load of their own.
  transport->reply(ScriptedReply::json(200, R"({"id":"R9"})"));
  transport->reply(ScriptedReply::json(200, page({fileRecord("E", "E", {}, kFolderType)})));
  fresh.prepareToFetchPickedItems();
  EXPECT_EQ(fresh.reachable().rootID(), "R9");
  EXPECT_TRUE(fresh.reachable().contains("E"));
}

TEST_F(GoogleDriveProviderTest, UnloadedFoldersLeaveParentsAsSentWhenTheRootLookupFails) {
  GoogleDriveProvider fresh(account, tokens, {.transport = transport, .sleeper = sleeper});
  transport->reply(ScriptedReply::json(500, "{}"));
  EXPECT_THROW(fresh.fetchItem("x"), CloudError);
  EXPECT_FALSE(fresh.reachable().isLoaded());
  EXPECT_EQ(fresh.cloudItem({.id = "x", .name = "x", .parents = std::vector<std::string>{"P"}}).parentIDs,
            std::vector<std::string>{"P"});
}

TEST_F(GoogleDriveProviderTest, LeavesOutHiddenItemsByIdOrFirstParent) {
  Uuid other = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  HiddenItems::hide({"P"}, other);
  const std::vector<GoogleDriveProvider::GFile> files = {
      {.id = "H", .name = "H"},
      {.id = "a", .name = "a", .parents = std::vector<std::string>{"H", "P"}},
      {.id = "b", .name = "b", .parents = std::vector<std::string>{"P", "H"}},
      {.id = "c", .name = "c"},
  };
  EXPECT_EQ(provider.removingHidden(files).size(), 4u);  // another account's hidden ids do not count
  HiddenItems::hide({"H"}, account.id);
  const auto kept = provider.removingHidden(files);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "b");
  EXPECT_EQ(kept[1].id, "c");
}

TEST_F(GoogleDriveProviderTest, EnumeratesAllFilesWithProgressAndStopsWhenCancelled) {
  const auto pageOf = [](int count, int start, std::optional<std::string> next) {
    std::vector<Json> files;
    for (int i = 0; i < count; ++i) files.push_back(fileRecord("f" + std::to_string(start + i), "f"));
    return page(files, next);
  };
  transport->reply(ScriptedReply::json(200, pageOf(1000, 0, "2")));
  transport->reply(ScriptedReply::json(200, pageOf(1000, 1000, "3")));
  transport->reply(ScriptedReply::json(200, pageOf(10, 2000, std::nullopt)));
  std::vector<int> counts;
  EXPECT_EQ(provider.enumerateAllFiles([&](int n) { counts.push_back(n); }).size(), 2010u);
  EXPECT_EQ(counts, (std::vector<int>{1000, 2000, 2010}));
  EXPECT_NE(transport->request(0).url.find(
                "q=trashed%20%3D%20false%20and%20mimeType%20%21%3D%20%27application%2Fvnd.google-apps.folder%27"
                "%20and%20%27me%27%20in%20owners"),
            std::string::npos);

  transport->reply(ScriptedReply::json(200, pageOf(1, 0, "2")));
  std::stop_source stop;
  TaskScope scope(stop.get_token());
  EXPECT_THROW(provider.enumerateAllFiles([&](int) { stop.request_stop(); }), CancellationError);
  EXPECT_EQ(transport->requestCount(), 4u);
}

// --- Download and export -------------------------------------------------------------------------

TEST_F(GoogleDriveProviderTest, NamesDownloadsAndExports) {
  struct Case {
    std::string name;
    std::string mimeType;
    bool forPreview;
    std::string expectedFile;
    std::string expectedQuery;
  };
  const std::string media = "?acknowledgeAbuse=false&alt=media&supportsAllDrives=true";
  const Case cases[] = {
      {"Budget", "application/vnd.google-apps.spreadsheet", false, "Budget.xlsx",
       "/export?mimeType=application%2Fvnd.openxmlformats-officedocument.spreadsheetml.sheet&supportsAllDrives=true"},
      {"Budget.XLSX", "application/vnd.google-apps.spreadsheet", false, "Budget.XLSX", ""},
      {"Notes.txt", "application/vnd.google-apps.document", false, "Notes.txt.docx", ""},
      {"Deck", "application/vnd.google-apps.presentation", true, "Deck.pdf",
       "/export?mimeType=application%2Fpdf&supportsAllDrives=true"},
      {"Sketch", "application/vnd.google-apps.drawing", false, "Sketch.png",
       "/export?mimeType=image%2Fpng&supportsAllDrives=true"},
      {"a.bin", "application/octet-stream", true, "a 2.bin", media},
  };
  TempDir dir;
  writeFileAtomically(dir / "a.bin", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->reply(200, "content");
    const auto written = provider.download(item("ID", c.name, false, c.mimeType), dir.path(), c.forPreview, {});
    EXPECT_EQ(written, dir / c.expectedFile);
    EXPECT_EQ(readFileIfExists(written), "content");
    EXPECT_EQ(transport->requests().back().deadlineSeconds, 0) << "a file's contents have no overall deadline";
    if (!c.expectedQuery.empty()) {
      EXPECT_EQ(transport->requests().back().url, kAPI + "/files/ID" + c.expectedQuery);
    }
  }
  for (const auto& refused : {item("ID", "Form", false, "application/vnd.google-apps.form"), item("F", "F", true)}) {
    EXPECT_THROW(provider.download(refused, dir.path(), false, {}), CloudError);
  }
  EXPECT_EQ(transport->requestCount(), std::size(cases));
}

// --- Upload and replacement --------------------------------------------------------------------

TEST_F(GoogleDriveProviderTest, UploadsThroughOneResumableSession) {
  TempDir dir;
  writeFileAtomically(dir / "a.txt", std::string(1048576, 'x'));
  const std::string session = kUpload + "?uploadType=resumable&upload_id=S1";
  transport->reply(200, "", HttpHeaders{{"location", session}});
  transport->reply(ScriptedReply::json(201, fileRecord("N", "a.txt", {"F1"}).dump()));
  std::vector<double> progress;
  const CloudItem uploaded =
      provider.upload(dir / "a.txt", "a.txt", item("F1", "F1", true), [&](double f) { progress.push_back(f); });
  EXPECT_EQ(uploaded.remoteID, "N");

  const auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, kUpload + "?fields=" + kFields + "&supportsAllDrives=true&uploadType=resumable");
  EXPECT_EQ(sent[0].header("X-Upload-Content-Length"), "1048576");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(body(sent[0]), (Json{{"name", "a.txt"}, {"parents", {"F1"}}}));
  EXPECT_EQ(sent[0].deadlineSeconds, 60);
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].deadlineSeconds, 0) << "a file's contents have no overall deadline";
  EXPECT_EQ(sent[1].url, session);
  EXPECT_EQ(sent[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok");
  EXPECT_TRUE(sent[1].bodyFromFile);
  EXPECT_EQ(sent[1].body.size(), 1048576u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);

  // Replacing: PATCH on the file's own address with an empty object, asking whether the file is in the
  // trash, where it is as gone as a file deleted for good.
  transport->reply(200, "", HttpHeaders{{"Location", session}});
  transport->reply(ScriptedReply::json(200, fileRecord("N", "a.pdf").dump()));
  provider.replaceContents(item("N", "a.pdf", false, "application/pdf"), dir / "a.txt", {});
  const SentRequest replace = transport->request(2);
  EXPECT_EQ(replace.method, "PATCH");
  EXPECT_EQ(replace.url,
            kUpload + "/N?fields=" + kFields + "%2Ctrashed&supportsAllDrives=true&uploadType=resumable");
  EXPECT_EQ(replace.header("X-Upload-Content-Length"), "1048576");
  EXPECT_EQ(body(replace), Json::object());
  EXPECT_EQ(transport->request(3).method, "PUT");
  transport->reply(200, "", HttpHeaders{{"Location", session}});
  Json trashed = fileRecord("N", "a.pdf");
  trashed["trashed"] = true;
  transport->reply(ScriptedReply::json(200, trashed.dump()));
  EXPECT_EQ(cloudErrorOf([&] { provider.replaceContents(item("N", "a.pdf", false, "application/pdf"), dir / "a.txt", {}); }),
            CloudError::notFound());

  // A size that cannot be read is announced as 0.
  transport->reply(200, "");
  EXPECT_THROW(provider.upload(dir / "missing", "m", provider.rootFolder(), {}), CloudError);
  EXPECT_EQ(transport->request(6).header("X-Upload-Content-Length"), "0");
}

TEST_F(GoogleDriveProviderTest, AcceptsOnlyASessionAddressOnTheUploadOrigin) {
  TempDir dir;
  writeFileAtomically(dir / "a.txt", "abc");
  const std::optional<std::string> refused[] = {
      std::nullopt,
      "not a url",
      "https://evil.example/upload/drive/v3/files?upload_id=1",
      "http://www.googleapis.com/upload/drive/v3/files?upload_id=1",
      "https://www.googleapis.com:8443/upload/drive/v3/files?upload_id=1",
      "//www.googleapis.com/upload",
  };
  for (const auto& location : refused) {
    SCOPED_TRACE(location.value_or("(none)"));
    HttpHeaders headers;
    if (location) headers.add("Location", *location);
    transport->reply(200, "", headers);
    const std::size_t before = transport->requestCount();
    try {
      provider.upload(dir / "a.txt", "a.txt", provider.rootFolder(), {});
      ADD_FAILURE() << "accepted";
    } catch (const CloudError& error) {
      EXPECT_EQ(error, CloudError::invalidResponse("Google Drive didn't return an upload session."));
    }
    EXPECT_EQ(transport->requestCount(), before + 1);  // the session request only
  }

  transport->reply(200, "", HttpHeaders{{"Location", kUpload + "?upload_id=2"}});
  transport->reply(ScriptedReply::json(200, "{}"));
  try {
    provider.upload(dir / "a.txt", "a.txt", provider.rootFolder(), {});
    ADD_FAILURE() << "accepted";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::invalidResponse("Upload finished but the file metadata couldn't be read."));
  }
}

// --- Change feed -------------------------------------------------------------------------------

TEST_F(GoogleDriveProviderTest, ReadsTheChangeFeed) {
  HiddenItems::hide({"H"}, account.id);
  const Json changes = Json::array({
      {{"fileId", "A"}, {"removed", true}},
      {{"fileId", "B"}, {"file", {{"id", "B"}, {"name", "B"}, {"trashed", true}}}},
      {{"fileId", "C"}},
      {{"file", {{"id", "D"}, {"name", "D"}}}},
      {{"fileId", "in"}, {"file", fileRecord("in", "in", {"NewF"})}},
      {{"fileId", "NewF"}, {"file", fileRecord("NewF", "NewF", {"R1"}, kFolderType)}},
      {{"fileId", "underHidden"}, {"file", fileRecord("underHidden", "x", {"H"})}},
      {{"fileId", "TrashedF"}, {"file", {{"id", "TrashedF"}, {"name", "T"}, {"mimeType", kFolderType},
                                         {"trashed", true}}}},
  });
  transport->reply(ScriptedReply::json(200, Json{{"changes", changes}, {"nextPageToken", "n"},
                                                 {"newStartPageToken", "s"}}.dump()));
  const ChangeBatch batch = provider.changes("t");
  EXPECT_EQ(batch.deletedIDs, (std::vector<std::string>{"A", "B", "C", "underHidden", "TrashedF"}));
  ASSERT_EQ(batch.updated.size(), 2u);
  EXPECT_EQ(batch.updated[0].remoteID, "in");
  EXPECT_EQ(batch.updated[0].parentIDs, std::vector<std::string>{"NewF"});
  EXPECT_TRUE(batch.deletedPaths.empty());
  EXPECT_EQ(batch.nextToken, "n");
  EXPECT_TRUE(batch.hasMore);
  EXPECT_FALSE(provider.reachable().contains("TrashedF"));

  transport->reply(ScriptedReply::json(200, R"({"changes":[],"newStartPageToken":"s"})"));
  const ChangeBatch last = provider.changes("n");
  EXPECT_EQ(last.nextToken, "s");
  EXPECT_FALSE(last.hasMore);

  transport->reply(ScriptedReply::json(200, R"({"changes":[]})"));
  EXPECT_EQ(([&] {
              try {
                provider.changes("s");
              } catch (const CloudError& e) {
                return e;
              }
              return CloudError::notFound();
            })(),
            CloudError::invalidResponse("Missing change token."));
}

// A service that hands out a page token again would be asked for the same pages for ever.
TEST_F(GoogleDriveProviderTest, ARepeatedPageTokenEndsTheWalkAsAnInvalidResponse) {
  const CloudError repeated = CloudError::invalidResponse("The service repeated a page of its listing.");
  // Whole-drive walks: p1, p2, then p1 again.
  transport->reply(ScriptedReply::json(200, page({fileRecord("a", "a")}, "p1")));
  transport->reply(ScriptedReply::json(200, page({fileRecord("b", "b")}, "p2")));
  transport->reply(ScriptedReply::json(200, page({fileRecord("c", "c")}, "p1")));
  EXPECT_EQ(cloudErrorOf([&] { provider.enumerateAllFiles({}); }), repeated);
  EXPECT_EQ(transport->requestCount(), 3u);

  // One page of a folder whose next page is itself.
  transport->reply(ScriptedReply::json(200, page({fileRecord("a", "a", {"F1"})}, "same")));
  EXPECT_EQ(cloudErrorOf([&] { provider.list(item("F1", "F1", true), std::string("same")); }), repeated);

  // A change page whose next page is itself.
  transport->reply(ScriptedReply::json(200, R"({"changes":[],"nextPageToken":"t"})"));
  EXPECT_EQ(cloudErrorOf([&] { provider.changes("t"); }), repeated);
}

TEST_F(GoogleDriveProviderTest, ExpiredChangeTokensAreReportedAsSuch) {
  const std::pair<int, CloudError> cases[] = {
      {400, CloudError::changeTokenExpired()},
      {404, CloudError::changeTokenExpired()},
      {403, CloudError::http(403, "Nope")},
  };
  for (const auto& [status, expected] : cases) {
    transport->reply(ScriptedReply::json(status, R"({"error":{"message":"Nope"}})"));
    try {
      provider.changes("old");
      ADD_FAILURE() << status;
    } catch (const CloudError& error) {
      EXPECT_EQ(error, expected) << status;
    }
  }
}

// --- Unhiding ----------------------------------------------------------------------------------

TEST_F(GoogleDriveProviderTest, UnhidesTheHiddenFoldersAboveItems) {
  EXPECT_TRUE(provider.unhideFolders({"X"}).empty());
  EXPECT_EQ(transport->requestCount(), 0u);

  // X in P1 (hidden) in P2 (hidden) in P3 (visible); Y in P1 too; Z's lookup fails.
  HiddenItems::hide({"P1", "P2", "Other"}, account.id);
  transport->setHandler([](const SentRequest& sent) {
    const std::pair<const char*, const char*> parents[] = {
        {"/files/X?", "P1"}, {"/files/Y?", "P1"}, {"/files/P1?", "P2"}, {"/files/P2?", "P3"}};
    for (const auto& [path, parent] : parents) {
      if (sent.url.find(path) != std::string::npos) {
        return ScriptedReply::json(200, Json{{"parents", {parent}}}.dump());
      }
    }
    return ScriptedReply::json(500, "{}");
  });
  EXPECT_EQ(provider.unhideFolders({"Z", "Y", "X"}), (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(HiddenItems::ids(account.id), std::set<std::string>{"Other"});
  EXPECT_EQ(transport->request(0).url, kAPI + "/files/X?fields=parents&supportsAllDrives=true");
}

}  // namespace
}  // namespace qm
