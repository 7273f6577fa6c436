// The fake Drive service is only useful if it is as strict as the real one where our client could go
// wrong: these talk to it directly over HTTP, without the provider.

#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::testing {
namespace {

using nlohmann::json;

class FakeGoogleDriveTest : public ::testing::Test {
 protected:
  FakeGoogleDriveTest() { drive.start(); }

  httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
    headers.emplace("Authorization", "Bearer t");
    return client.Get(target, headers);
  }
  static std::string reason(const httplib::Result& result) {
    return json::parse(result->body)["error"]["errors"][0]["reason"].get<std::string>();
  }

  FakeGoogleDrive drive;
  httplib::Client client{"127.0.0.1", drive.port()};
};

TEST_F(FakeGoogleDriveTest, ParsesQueriesStrictly) {
  drive.addFile("it's", "root", "1");
  drive.addFile("a\\b", "root", "2");
  struct Case {
    std::string q;  // already percent-encoded
    int status;
    std::size_t count;
  };
  const Case cases[] = {
      {"name%20contains%20%27it%5C%27s%27", 200, 1},        // it\'s
      {"name%20contains%20%27it%27s%27", 400, 0},            // an unescaped quote ends the literal
      {"name%20contains%20%27a%5C%5Cb%27", 200, 1},          // a\\b
      {"name%20contains%20%27a%5Cb%27", 400, 0},             // "\b" is no escape
      {"trashed%20%3D%20false%20and%20%27root%27%20in%20parents", 200, 2},
      {"trashed%20%3D%20maybe", 400, 0},
      {"(starred%20%3D%20true%20or%20not%20trashed%20%3D%20true)", 200, 2},
      {"name%20contains%20%27it%27%20and", 400, 0},
  };
  for (const auto& c : cases) {
    const auto result = get("/drive/v3/files?fields=files(id)&q=" + c.q);
    ASSERT_TRUE(result) << c.q;
    EXPECT_EQ(result->status, c.status) << c.q;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(result->body)["files"].size(), c.count) << c.q;
    } else {
      EXPECT_EQ(reason(result), "invalid");
    }
  }
}

TEST_F(FakeGoogleDriveTest, AnswersWithWhatTheSelectorNamesAndInt64AsText) {
  for (int i = 0; i < 3; ++i) drive.addFile("f" + std::to_string(i), "root", "abc");
  const std::string trashed = drive.addFile("gone", "root", "x");
  drive.modify(trashed, [](auto& f) { f.explicitlyTrashed = true; });

  auto result = get("/drive/v3/files?pageSize=2&fields=files(id,size)");
  json page = json::parse(result->body);
  EXPECT_FALSE(page.contains("nextPageToken"));  // not asked for
  EXPECT_EQ(page["files"][0], (json{{"id", page["files"][0]["id"]}, {"size", "3"}}));

  result = get("/drive/v3/files?pageSize=10&fields=nextPageToken,files(name)");
  EXPECT_EQ(json::parse(result->body)["files"].size(), 4u);  // trashed items too, without "trashed = false"

  EXPECT_EQ(get("/drive/v3/files?fields=files(bogus)")->status, 400);
  EXPECT_EQ(get("/drive/v3/about")->status, 400);
  result = get("/drive/v3/about?fields=storageQuota");
  EXPECT_TRUE(json::parse(result->body)["storageQuota"]["usage"].is_string());
  EXPECT_EQ(client.Get("/drive/v3/about?fields=user")->status, 401);
}

TEST_F(FakeGoogleDriveTest, ServesRangesLikeTheMediaEndpoint) {
  const std::string id = drive.addFile("f", "root", "0123456789");
  const std::string target = "/drive/v3/files/" + id + "?alt=media";
  auto result = get(target, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(result->status, 206);
  EXPECT_EQ(result->body, "234");
  EXPECT_EQ(result->get_header_value("Content-Range"), "bytes 2-4/10");
  result = get(target, {{"Range", "bytes=10-20"}});
  EXPECT_EQ(result->status, 416);
  EXPECT_EQ(result->get_header_value("Content-Range"), "bytes */10");
  result = get(target);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "0123456789");
  EXPECT_EQ(get("/drive/v3/files/nope?alt=media")->status, 404);
}

TEST_F(FakeGoogleDriveTest, KeepsOneParentPerItem) {
  const std::string a = drive.addFolder("A");
  const std::string b = drive.addFolder("B");
  const std::string f = drive.addFile("f", a, "x");
  httplib::Headers auth{{"Authorization", "Bearer t"}};
  auto result = client.Patch("/drive/v3/files/" + f + "?addParents=" + b + "&removeParents=root", auth, "{}",
                             "application/json");
  EXPECT_EQ(result->status, 403);
  EXPECT_EQ(reason(result), "cannotAddParent");
  result = client.Post("/drive/v3/files", auth, json{{"name", "x"}, {"parents", {a, b}}}.dump(), "application/json");
  EXPECT_EQ(result->status, 403);
  result = client.Patch("/drive/v3/files/" + f + "?addParents=" + b + "&removeParents=" + a, auth, "{}",
                        "application/json");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(drive.file(f)->parents, std::vector<std::string>{b});
}

TEST_F(FakeGoogleDriveTest, ListsAFolderByItsChildrenOfTheMomentInCreationOrder) {
  const std::string a = drive.addFolder("A");
  const std::string b = drive.addFolder("B");
  drive.addFile("a1", a, "1");
  const std::string a2 = drive.addFile("a2", a, "2");
  const std::string a3 = drive.addFile("a3", a, "3");
  const std::string sub = drive.addFolder("S", a);
  drive.addFile("s1", sub, "4");
  httplib::Headers auth{{"Authorization", "Bearer t"}};
  const auto names = [this](const std::string& q) {
    std::string encoded;
    for (const unsigned char c : q) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      if (std::isalnum(c)) {
        encoded += static_cast<char>(c);
      } else {
        encoded += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    const auto result = get("/drive/v3/files?fields=files(name)&q=" + encoded);
    std::vector<std::string> out;
    if (!result || result->status != 200) return out;
    const json page = json::parse(result->body);
    for (const auto& file : page["files"]) out.push_back(file["name"]);
    return out;
  };
  using Names = std::vector<std::string>;

  ASSERT_EQ(client.Patch("/drive/v3/files/" + a2 + "?addParents=" + b + "&removeParents=" + a, auth, "{}",
                         "application/json")->status, 200);
  drive.modify(a3, [&](FakeGoogleDrive::File& file) { file.parents = {b}; });
  EXPECT_EQ(names("'" + a + "' in parents"), (Names{"a1", "S"}));
  EXPECT_EQ(names("'" + b + "' in parents"), (Names{"a2", "a3"}));
  EXPECT_EQ(names("'" + a + "' in parents or '" + b + "' in parents"), (Names{"a1", "a2", "a3", "S"}));
  EXPECT_EQ(names("'" + a + "' in parents or name = 's1'"), (Names{"a1", "S", "s1"}));
  EXPECT_EQ(names("'" + b + "' in parents and not name = 'a2'"), (Names{"a3"}));
  EXPECT_EQ(names("not '" + a + "' in parents and name contains 'a'"), (Names{"A", "a2", "a3"}));
  EXPECT_EQ(names("'nothing' in parents"), Names{});

  ASSERT_EQ(client.Delete("/drive/v3/files/" + sub, auth)->status, 204);
  EXPECT_EQ(names("'" + a + "' in parents"), (Names{"a1"}));
  EXPECT_EQ(names("name = 's1'"), Names{});
  EXPECT_EQ(drive.children(sub).size(), 0u);
}

TEST_F(FakeGoogleDriveTest, TakesResumableUploadsInChunks) {
  httplib::Headers start{{"Authorization", "Bearer t"}, {"X-Upload-Content-Length", "262145"}};
  auto result = client.Post("/upload/drive/v3/files?uploadType=resumable&fields=id,size", start,
                            R"({"name":"up.bin"})", "application/json");
  ASSERT_EQ(result->status, 200);
  const std::string location = result->get_header_value("Location");
  const std::string target = location.substr(location.find("/upload/"));

  const std::string chunk(262144, 'a');
  result = client.Put(target, {{"Content-Range", "bytes 0-262143/262145"}}, chunk, "application/octet-stream");
  EXPECT_EQ(result->status, 308);
  EXPECT_EQ(result->get_header_value("Range"), "bytes=0-262143");
  result = client.Put(target, {{"Content-Range", "bytes 262144-262144/262145"}}, "b", "application/octet-stream");
  EXPECT_EQ(result->status, 201);
  const json file = json::parse(result->body);
  EXPECT_EQ(file["size"], "262145");
  EXPECT_EQ(drive.file(file["id"])->content, chunk + "b");

  // An upload shorter than announced is refused.
  result = client.Post("/upload/drive/v3/files?uploadType=resumable", start, "{}", "application/json");
  const std::string second = result->get_header_value("Location");
  EXPECT_EQ(client.Put(second.substr(second.find("/upload/")), "abc", "application/octet-stream")->status, 400);
}

TEST_F(FakeGoogleDriveTest, CreatesAFileUnderAGeneratedIDOnce) {
  auto result = get("/drive/v3/files/generateIds?count=2&space=drive&type=files");
  ASSERT_EQ(result->status, 200);
  const json ids = json::parse(result->body)["ids"];
  ASSERT_EQ(ids.size(), 2u);
  const std::string id = ids[0];
  const httplib::Headers auth{{"Authorization", "Bearer t"}};
  const auto open = [&](const std::string& wanted) {
    return client.Post("/upload/drive/v3/files?uploadType=resumable", auth,
                       json{{"id", wanted}, {"name", "once.bin"}}.dump(), "application/json");
  };
  const auto put = [&](const httplib::Result& session, const std::string& bytes) {
    const std::string location = session->get_header_value("Location");
    return client.Put(location.substr(location.find("/upload/")), bytes, "application/octet-stream");
  };
  // Two sessions for one id, as a retry beside a request still on its way: the first to finish
  // makes the file; the other, and any session opened after, is refused.
  const auto first = open(id);
  const auto second = open(id);
  ASSERT_EQ(first->status, 200);
  ASSERT_EQ(second->status, 200);
  EXPECT_EQ(put(second, "abc")->status, 201);
  EXPECT_EQ(drive.file(id)->content, "abc");
  result = put(first, "abc");
  EXPECT_EQ(result->status, 409);
  EXPECT_EQ(reason(result), "duplicate");
  EXPECT_EQ(open(id)->status, 409);
  // Only ids the service generated are taken.
  result = open("1NotGeneratedHere");
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(get("/drive/v3/files/generateIds?count=1001")->status, 400);
}

// The quota's figures are kept as items change; they must follow every way an item's bytes enter or
// leave the drive and the trash, a folder's whole subtree included.
TEST_F(FakeGoogleDriveTest, StorageQuotaFollowsContentTrashAndMoves) {
  const std::string a = drive.addFolder("A");
  const std::string b = drive.addFolder("B", a);
  drive.addFile("a1", a, "12345");
  const std::string b1 = drive.addFile("b1", b, "1234567");
  const std::string r = drive.addFile("r", "root", "xy");
  httplib::Headers auth{{"Authorization", "Bearer t"}};
  const auto patch = [&](const std::string& id, const std::string& query, const std::string& body) {
    return client.Patch("/drive/v3/files/" + id + query, auth, body, "application/json")->status;
  };
  const auto quota = [&] {
    const json figures = json::parse(get("/drive/v3/about?fields=storageQuota")->body)["storageQuota"];
    return std::pair{std::stoll(figures["usage"].get<std::string>()),
                     std::stoll(figures["usageInDriveTrash"].get<std::string>())};
  };
  using Figures = std::pair<long long, long long>;
  EXPECT_EQ(quota(), (Figures{14, 0}));

  ASSERT_EQ(patch(a, "", R"({"trashed": true})"), 200);
  EXPECT_EQ(quota(), (Figures{14, 12})) << "a trashed folder takes its subtree along";
  ASSERT_EQ(patch(r, "?addParents=" + a + "&removeParents=root", "{}"), 200);
  EXPECT_EQ(quota(), (Figures{14, 14})) << "moved into the trashed folder";
  ASSERT_EQ(patch(b1, "?addParents=root&removeParents=" + b, "{}"), 200);
  EXPECT_EQ(quota(), (Figures{14, 7})) << "moved out of it";
  drive.modify(a, [](FakeGoogleDrive::File& file) { file.explicitlyTrashed = false; });
  EXPECT_EQ(quota(), (Figures{14, 0}));

  drive.modify(b1, [](FakeGoogleDrive::File& file) {
    file.content = "1";
    file.explicitlyTrashed = true;
  });
  EXPECT_EQ(quota(), (Figures{8, 1}));
  auto result = client.Patch("/upload/drive/v3/files/" + b1 + "?uploadType=resumable", auth, "{}", "application/json");
  ASSERT_EQ(result->status, 200);
  const std::string location = result->get_header_value("Location");
  ASSERT_EQ(client.Put(location.substr(location.find("/upload/")), "1234", "application/octet-stream")->status, 200);
  EXPECT_EQ(quota(), (Figures{11, 4})) << "new content of a trashed file";

  ASSERT_EQ(client.Delete("/drive/v3/files/" + a, auth)->status, 204);
  EXPECT_EQ(quota(), (Figures{4, 4})) << "a folder deleted for good with everything below it";
  drive.remove(b1);
  EXPECT_EQ(quota(), (Figures{0, 0}));
}

// Digests are computed once per content, so each way content changes must renew them.
TEST_F(FakeGoogleDriveTest, ChecksumsFollowTheContent) {
  const std::string id = drive.addFile("f", "root", "a");
  const auto md5 = [&] {
    return json::parse(get("/drive/v3/files/" + id + "?fields=md5Checksum")->body)["md5Checksum"].get<std::string>();
  };
  EXPECT_EQ(md5(), "0cc175b9c0f1b6a831c399e269772661");
  drive.modify(id, [](FakeGoogleDrive::File& file) { file.content = "b"; });
  EXPECT_EQ(md5(), "92eb5ffee6ae2fec3ad71c777531578f");
  httplib::Headers auth{{"Authorization", "Bearer t"}};
  const auto session = client.Patch("/upload/drive/v3/files/" + id + "?uploadType=resumable", auth, "{}",
                                    "application/json");
  ASSERT_EQ(session->status, 200);
  const std::string location = session->get_header_value("Location");
  ASSERT_EQ(client.Put(location.substr(location.find("/upload/")), "c", "application/octet-stream")->status, 200);
  EXPECT_EQ(md5(), "4a8a08f09d37b73795649038408b5f33");
}

TEST_F(FakeGoogleDriveTest, InjectsFaultsPerRoute) {
  drive.addFault(FakeGoogleDrive::Route::aboutGet, FakeGoogleDrive::Fault::throttled("3"));
  auto result = get("/drive/v3/about?fields=user");
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->get_header_value("Retry-After"), "3");
  EXPECT_EQ(json::parse(result->body)["error"]["code"], 429);
  EXPECT_EQ(get("/drive/v3/about?fields=user")->status, 200);  // once only
}

}  // namespace
}  // namespace qm::testing
