// The item mapping, the error mapping, item paths and the root: the pieces every operation builds on.

#include <gtest/gtest.h>

#include "QuillmereKit/Auth/RequestEncoding.h"
#include "tests/QuillmereKit/Providers/OneDrive/OneDriveTestSupport.h"

namespace qm::testing {
namespace {

using OneDriveMappingTest = ScriptedOneDrive;

// Runs the same two steps as a reply from the service, decoding the JSON and then mapping it. The
// result is absent for an entry that is deleted or has no name.
std::optional<CloudItem> mapped(const OneDriveProvider& provider, const char* json) {
  return provider.cloudItem(decodeJson<GraphWire::Item>(std::string_view(json)));
}

// The root is built locally, without a request. Its path is present but empty, which sets it apart
// from an item whose path is unknown and lets a child's path be "/" followed by its name.
TEST_F(OneDriveMappingTest, RootFolderIsThePseudoRootWithAnEmptyPath) {
  const CloudItem root = provider_.rootFolder();
  EXPECT_EQ(root.remoteID, "root");
  EXPECT_EQ(root.name, "OneDrive");
  EXPECT_TRUE(root.isFolder);
  EXPECT_EQ(root.path, std::optional<std::string>(""));
  EXPECT_TRUE(root.parentIDs.empty());
  EXPECT_EQ(root.accountID, oneDriveAccount().id);
  // Compared as a raw number, so a capability gained or lost shows up here.
  EXPECT_EQ(provider_.capabilities().rawValue, 19);
  // The provider is its own range reader: the same object comes back, not a wrapper.
  EXPECT_EQ(provider_.asRangeReadable(), &provider_);
  EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST_F(OneDriveMappingTest, FileMapsEveryField) {
  const auto item = mapped(provider_, R"({
    "id": "A!7", "name": "notes.txt", "size": 1234, "lastModifiedDateTime": "2024-05-06T07:08:09.1234567Z",
    "file": {"mimeType": "text/plain", "hashes": {"quickXorHash": "QXH+abc=", "sha1Hash": "ABCDEF", "sha256Hash": "DEAD"}},
    "parentReference": {"id": "P!1", "driveId": "d1", "path": "/drive/root:/My%20Files/Sub"},
    "webUrl": "https://onedrive.example/notes"})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->accountID, oneDriveAccount().id);
  EXPECT_EQ(item->provider, ProviderKind::oneDrive);
  EXPECT_EQ(item->remoteID, "A!7");
  EXPECT_EQ(item->name, "notes.txt");
  EXPECT_FALSE(item->isFolder);
  EXPECT_EQ(item->size, 1234);
  // The service sends seven fractional digits, and .1234567 has to come out equal to .123.
  EXPECT_EQ(item->modifiedAt, parseISO8601Date("2024-05-06T07:08:09.123Z"));
  EXPECT_EQ(item->mimeType, "text/plain");
  // sha1, sha256, quickXor, in that order, lower-cased.
  ASSERT_EQ(item->hashes.size(), 3u);
  // The order comes from the mapping and not from the reply, which lists quickXorHash first.
  EXPECT_EQ(item->hashes[0], (ContentHash{HashAlgorithm::sha1, "abcdef"}));
  EXPECT_EQ(item->hashes[1], (ContentHash{HashAlgorithm::sha256, "dead"}));
  EXPECT_EQ(item->hashes[2], (ContentHash{HashAlgorithm::quickXor, "qxh+abc="}));
  EXPECT_EQ(item->parentIDs, std::vector<std::string>{"P!1"});
  EXPECT_EQ(item->driveID, "d1");
  // The part after "root:" is percent-decoded and the name is appended: "/My%20Files/Sub" becomes
  // "/My Files/Sub", then "/My Files/Sub/notes.txt".
  EXPECT_EQ(item->path, "/My Files/Sub/notes.txt");
  EXPECT_EQ(item->webURL, "https://onedrive.example/notes");
  EXPECT_FALSE(item->isStarredRemotely);
}

// Each case breaks or omits one thing and checks what the mapping does about it. Only a deletion
// or a missing name drops the item; a bad or missing value elsewhere costs just that field.
TEST_F(OneDriveMappingTest, FieldRulesByCase) {
  struct Case {
    const char* what;
    const char* json;
    // Receives the optional itself, because the first two cases expect no item at all.
    std::function<void(const std::optional<CloudItem>&)> check;
  };
  // For paths, "/drive/root:" leaves nothing after the marker and gives "/a"; a parent path
  // without the marker gives "/a" too. "/100%" cannot be percent-decoded, so it is used unchanged
  // and gives "/100%/a".
  const Case cases[] = {
      {"deleted with a name", R"({"id": "x", "name": "a", "deleted": {}})",
       [](const auto& item) { EXPECT_FALSE(item); }},
      {"no name", R"({"id": "x", "size": 3})", [](const auto& item) { EXPECT_FALSE(item); }},
      {"folder with a size", R"({"id": "x", "name": "F", "size": 99, "folder": {"childCount": 2}})",
       [](const auto& item) {
         // ASSERT_TRUE leaves only this lambda, which is enough to keep the lines below from
         // reading an absent item; the loop then goes on with the next case.
         ASSERT_TRUE(item);
         EXPECT_TRUE(item->isFolder);
         // The reply gives 99, but a folder never keeps a size here.
         EXPECT_FALSE(item->size);
         EXPECT_FALSE(item->mimeType);
       }},
      {"only a quickXorHash", R"({"id": "x", "name": "a", "file": {"hashes": {"quickXorHash": "AbC="}}})",
       [](const auto& item) {
         ASSERT_TRUE(item);
         ASSERT_EQ(item->hashes.size(), 1u);
         EXPECT_EQ(item->hashes[0], (ContentHash{HashAlgorithm::quickXor, "abc="}));
       }},
      {"file without hashes", R"({"id": "x", "name": "a", "file": {}})",
       [](const auto& item) { EXPECT_TRUE(item->hashes.empty()); }},
      {"parent path ending in root:", R"({"id": "x", "name": "a", "parentReference": {"path": "/drive/root:"}})",
       [](const auto& item) { EXPECT_EQ(item->path, "/a"); }},
      {"parent path without root:", R"({"id": "x", "name": "a", "parentReference": {"path": "/drives/b!1/items/z"}})",
       [](const auto& item) { EXPECT_EQ(item->path, "/a"); }},
      {"undecodable parent path kept as it is",
       R"({"id": "x", "name": "a", "parentReference": {"path": "/drive/root:/100%"}})",
       [](const auto& item) { EXPECT_EQ(item->path, "/100%/a"); }},
      {"no parent reference", R"({"id": "x", "name": "a"})",
       [](const auto& item) {
         // Without a parent reference the path is absent, not empty, since the empty path belongs
         // to the root.
         EXPECT_FALSE(item->path);
         EXPECT_TRUE(item->parentIDs.empty());
         EXPECT_FALSE(item->driveID);
       }},
      {"parent reference without id",
       R"({"id": "x", "name": "a", "parentReference": {"driveId": "d9", "path": "/drive/root:/F"}})",
       [](const auto& item) {
         // The three parts of a parent reference are read independently: with no id, the drive and
         // the path are still kept.
         EXPECT_TRUE(item->parentIDs.empty());
         EXPECT_EQ(item->driveID, "d9");
         EXPECT_EQ(item->path, "/F/a");
       }},
      {"unparsable date and web link", R"({"id": "x", "name": "a", "lastModifiedDateTime": "yesterday", "webUrl": "not a url"})",
       [](const auto& item) {
         EXPECT_FALSE(item->modifiedAt);
         EXPECT_FALSE(item->webURL);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(mapped(provider_, c.json));
  }
}

// The error code in the body is consulted first and the HTTP status only afterwards: a 500
// carrying itemNotFound is notFound. Without a known code, 404 still means notFound and 507
// quotaExceeded; other statuses become http with the body's message, or an empty one if the body
// is not a Graph error.
TEST(OneDriveErrorMapping, MapsGraphCodesThenStatuses) {
  struct Case {
    int status;
    const char* body;
    CloudError expected;
  };
  // The message is pasted in without escaping, so the texts given here must not contain quotes or
  // backslashes.
  const auto graphError = [](const char* code, const char* message) {
    return std::string(R"({"error": {"code": ")") + code + R"(", "message": ")" + message + R"("}})";
  };
  // The cases keep c_str() pointers into these strings and pick them by index. The array must
  // therefore outlive the cases, and a new body belongs at the end, or the later indexes shift.
  const std::string bodies[] = {
      graphError("itemNotFound", "gone"),
      graphError("nameAlreadyExists", "whatever the service says"),
      graphError("quotaLimitReached", "full"),
      graphError("insufficientStorage", "full"),
      graphError("activityLimitReached", "slow down"),
      graphError("tooManyRequests", "slow down"),
      graphError("accessDenied", "no"),
      graphError("invalidRequest", "The NAME contains invalid characters."),
      graphError("invalidRequest", "Bad paging token."),
      graphError("ItemNotFound", "codes are compared exactly"),
      R"({"error": {"message": "no code"}})",
      "<html>Not found</html>",
      "<html>Server error</html>",
      "",
  };
  const Case cases[] = {
      {500, bodies[0].c_str(), CloudError::notFound()},
      {409, bodies[1].c_str(), CloudError::conflict("An item with that name already exists.")},
      {507, bodies[2].c_str(), CloudError::quotaExceeded()},
      {507, bodies[3].c_str(), CloudError::quotaExceeded()},
      {503, bodies[4].c_str(), CloudError::rateLimited()},
      {429, bodies[5].c_str(), CloudError::rateLimited()},
      {403, bodies[6].c_str(), CloudError::http(403, "You don't have permission to change this item.")},
      {400, bodies[7].c_str(), CloudError::invalidName("The NAME contains invalid characters.")},
      {400, bodies[8].c_str(), CloudError::http(400, "Bad paging token.")},
      {400, bodies[9].c_str(), CloudError::http(400, "codes are compared exactly")},
      {502, bodies[10].c_str(), CloudError::http(502, "no code")},
      {404, bodies[11].c_str(), CloudError::notFound()},
      {500, bodies[12].c_str(), CloudError::http(500, "")},
      {401, bodies[13].c_str(), CloudError::http(401, "")},
      {507, bodies[13].c_str(), CloudError::quotaExceeded()},
      {507, bodies[10].c_str(), CloudError::quotaExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(OneDriveProvider::mapError(c.status, c.body), c.expected);
  }
}

TEST(OneDriveItemPath, EncodesEachIdAsOnePathSegmentKeepingTheBang) {
  // The root has an address of its own and does not go under items.
  EXPECT_EQ(OneDriveProvider::itemPath("root"), "/me/drive/root");
  EXPECT_EQ(OneDriveProvider::itemPath("D4648F06C91D9D3D!54927"), "/me/drive/items/D4648F06C91D9D3D!54927");
  EXPECT_EQ(OneDriveProvider::itemPath("01BYE5RZ6QN3ZWBTUFOFD3GSPGOHDJD36K"),
            "/me/drive/items/01BYE5RZ6QN3ZWBTUFOFD3GSPGOHDJD36K");
  // Slashes, ? and # are encoded, so an id cannot add segments, climb out of items or start a
  // query: "a/../b" stays one segment as "a%2F..%2Fb".
  EXPECT_EQ(OneDriveProvider::itemPath("a/../b?c#d e!f"), "/me/drive/items/a%2F..%2Fb%3Fc%23d%20e!f");
  // Percent-encoding would leave dots unchanged and an empty id would give no segment, so these
  // three are refused as notFound instead of being turned into a path.
  for (const char* unsafe : {"", ".", ".."}) {
    SCOPED_TRACE(unsafe);
    EXPECT_EQ(cloudErrorOf([&] { OneDriveProvider::itemPath(unsafe); }), CloudError::notFound());
  }
}

TEST_F(OneDriveMappingTest, RootIdIsLookedUpOnceAndOnlyForTheRoot) {
  // An ordinary folder's id is returned as it is, without a request.
  EXPECT_EQ(provider_.resolvedID(oneDriveItem("F!2", "Folder", true)), "F!2");
  EXPECT_EQ(transport_->requestCount(), 0u);

  replyJson({{"id", "R!101"}, {"name", "root"}});
  // The first use fetches the id and keeps it; the next two calls, one of them through resolvedID,
  // are answered from the stored value. That is why a single queued reply is enough.
  EXPECT_EQ(provider_.rootParentID(), "R!101");
  EXPECT_EQ(provider_.resolvedID(provider_.rootFolder()), "R!101");
  EXPECT_EQ(provider_.rootParentID(), "R!101");
  ASSERT_EQ(transport_->requestCount(), 1u);
  const auto request = transport_->request(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, graph("/me/drive/root?%24select=id"));
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(request.idleTimeoutSeconds, 60);
}

TEST_F(OneDriveMappingTest, AFailedRootLookupStoresNothing) {
  replyJson({{"error", {{"code", "generalException"}, {"message", "boom"}}}}, 500);
  EXPECT_EQ(cloudErrorOf([&] { provider_.rootParentID(); }), CloudError::http(500, "boom"));
  replyJson({{"id", "R!101"}});
  // The failure was not remembered as an answer, so this call asks again and succeeds: two
  // requests in all.
  EXPECT_EQ(provider_.rootParentID(), "R!101");
  EXPECT_EQ(transport_->requestCount(), 2u);
}

}  // namespace
}  // namespace qm::testing
