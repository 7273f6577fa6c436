#include "QuillmereKit/Providers/OneDrive/GraphWire.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(GraphWire, ItemReadsEveryFacetAndIgnoresUnknownKeys) {
  const auto item = decodeJson<GraphWire::Item>(std::string_view(R"({
    "id": "A!1", "name": "a.txt", "size": 13, "lastModifiedDateTime": "2024-05-01T10:00:00Z",
    "eTag": "\"{A},2\"", "root": {},
    "file": {"mimeType": "text/plain", "hashes": {"quickXorHash": "Q", "sha1Hash": "S1", "sha256Hash": "S2"}},
    "parentReference": {"id": "P!1", "driveId": "d1", "path": "/drive/root:", "driveType": "personal"},
    "webUrl": "https://onedrive.example/a", "deleted": {"state": "deleted"}, "package": {"type": "oneNote"}})"));
  EXPECT_EQ(item.id, "A!1");
  EXPECT_EQ(item.size, 13);
  ASSERT_TRUE(item.file && item.file->hashes);
  EXPECT_EQ(item.file->hashes->quickXorHash, "Q");
  EXPECT_EQ(item.parentReference->driveId, "d1");
  EXPECT_TRUE(item.deleted.has_value());
  EXPECT_EQ(item.package->type, "oneNote");
  EXPECT_FALSE(item.folder.has_value());
}

TEST(GraphWire, CollectionReadsItsLinksUnderTheODataKeys) {
  const auto page = decodeJson<GraphWire::Collection>(std::string_view(
      R"({"value": [{"id": "x"}], "@odata.nextLink": "https://n", "@odata.deltaLink": "https://d"})"));
  ASSERT_EQ(page.value.size(), 1u);
  EXPECT_EQ(page.nextLink, "https://n");
  EXPECT_EQ(page.deltaLink, "https://d");
}

TEST(GraphWire, DownloadLinksReadBothKeys) {
  const auto links = decodeJson<GraphWire::DownloadLinks>(std::string_view(
      R"({"@microsoft.graph.downloadUrl": "https://g", "@content.downloadUrl": "https://l", "package": {}})"));
  EXPECT_EQ(links.graph, "https://g");
  EXPECT_EQ(links.legacy, "https://l");
  EXPECT_TRUE(links.package.has_value());
}

// A missing required key or a value of the wrong type makes the whole reply undecodable, and the
// error names where it happened.
TEST(GraphWire, RefusesMissingRequiredKeysAndWrongTypes) {
  struct Case {
    const char* json;
    const char* keyPath;
  };
  const Case cases[] = {
      {R"({"name": "a"})", "id"},
      {R"({"id": "a", "size": 1.5})", "size"},
      {R"({"id": "a", "folder": []})", "folder"},
      {R"({"id": "a", "deleted": true})", "deleted"},
      {R"({"id": "a", "file": {"hashes": {"sha1Hash": 7}}})", "file.hashes.sha1Hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      decodeJson<GraphWire::Item>(std::string_view(c.json));
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.keyPath(), c.keyPath);
    }
  }
  EXPECT_THROW(decodeJson<GraphWire::Collection>(std::string_view(R"({"@odata.nextLink": "x"})")), DecodingError);
  EXPECT_THROW(decodeJson<GraphWire::Session>(std::string_view(R"({"uploadUrl": null})")), DecodingError);
  EXPECT_THROW(decodeJson<GraphWire::ErrorEnvelope>(std::string_view(R"({"code": "x"})")), DecodingError);
}

TEST(GraphWire, NullReadsAsAbsent) {
  const auto item = decodeJson<GraphWire::Item>(std::string_view(R"({"id": "a", "name": null, "deleted": null})"));
  EXPECT_FALSE(item.name.has_value());
  EXPECT_FALSE(item.deleted.has_value());
}

}  // namespace
}  // namespace qm
