#include "QuillmereKit/Model/CloudItem.h"

#include <gtest/gtest.h>

#include "Platform/UniformType.h"
#include "QuillmereKit/Model/CloudAccount.h"
#include "QuillmereKit/Model/StorageQuota.h"

namespace qm {
namespace {

const Uuid kAccount = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");

CloudItem minimalItem() {
  return CloudItem{.accountID = kAccount, .provider = ProviderKind::dropbox, .remoteID = "abc", .name = "Report.PDF"};
}

CloudItem fullItem() {
  CloudItem item = minimalItem();
  item.size = 1234567890123;
  item.modifiedAt = Date(760000000.25);
  item.mimeType = "application/pdf";
  item.parentIDs = {"p1", "p2"};
  item.path = "/Reports/Report.PDF";
  item.hashes = {ContentHash::make(HashAlgorithm::sha256, "ABCDEF")};
  item.isStarredRemotely = true;
  item.webURL = "https://example.com/x";
  item.driveID = "drive";
  return item;
}

TEST(CloudItemTest, IdJoinsUpperCaseAccountAndRemoteID) {
  EXPECT_EQ(minimalItem().id(), "00112233-4455-6677-8899-AABBCCDDEEFF|abc");
}

TEST(CloudItemTest, AbsentOptionalsAreOmittedAndRoundTrip) {
  const Json json = encodeJson(minimalItem());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accountID", "hashes", "isFolder", "isStarredRemotely", "name",
                                            "parentIDs", "provider", "remoteID"}));
  EXPECT_EQ(decodeJson<CloudItem>(json), minimalItem());
}

TEST(CloudItemTest, RoundTripsExactlyUnderBothDateCodings) {
  const CloudItem item = fullItem();
  EXPECT_EQ(decodeJson<CloudItem>(encodeJson(item, DateCoding::secondsSinceReferenceDate),
                                  DateCoding::secondsSinceReferenceDate),
            item);
  // ISO-8601 keeps whole seconds only.
  CloudItem wholeSeconds = item;
  wholeSeconds.modifiedAt = Date(760000000);
  const Json iso = encodeJson(item, DateCoding::iso8601WholeSeconds);
  EXPECT_EQ(iso["modifiedAt"], "2025-01-31T07:06:40Z");
  EXPECT_EQ(decodeJson<CloudItem>(iso), wholeSeconds);
}

TEST(CloudItemTest, DecodingRules) {
  Json json = encodeJson(fullItem());
  json["path"] = nullptr;
  json["unknown"] = 5;
  EXPECT_EQ(decodeJson<CloudItem>(json).path, std::nullopt);

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* keyPath;
  };
  const std::vector<Case> failures = {
      {"missing required", [](Json& j) { j.erase("hashes"); }, "hashes"},
      {"wrong required type", [](Json& j) { j["isFolder"] = "yes"; }, "isFolder"},
      {"wrong optional type", [](Json& j) { j["size"] = "12"; }, "size"},
      {"fractional size", [](Json& j) { j["size"] = 1.5; }, "size"},
      {"size out of range", [](Json& j) { j["size"] = 18446744073709551615ull; }, "size"},
      {"bad provider", [](Json& j) { j["provider"] = "GoogleDrive"; }, "provider"},
      {"bad hash algorithm", [](Json& j) { j["hashes"][0]["algorithm"] = "crc32"; }, "hashes[0].algorithm"},
      {"bad uuid", [](Json& j) { j["accountID"] = "secret-token-value"; }, "accountID"},
  };
  for (const auto& c : failures) {
    Json broken = encodeJson(fullItem());
    c.edit(broken);
    try {
      decodeJson<CloudItem>(broken);
      ADD_FAILURE() << c.name;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.keyPath(), c.keyPath) << c.name;
      EXPECT_EQ(std::string(e.what()).find("secret-token-value"), std::string::npos) << c.name;
    }
  }
}

TEST(CloudItemTest, ContentHashLowerCasesOnlyWhenMade) {
  EXPECT_EQ(ContentHash::make(HashAlgorithm::md5, "ABCDEF").value, "abcdef");
  const auto decoded = decodeJson<ContentHash>(Json{{"algorithm", "md5"}, {"value", "ABCDEF"}});
  EXPECT_EQ(decoded.value, "ABCDEF");
  EXPECT_NE(decoded, ContentHash::make(HashAlgorithm::md5, "ABCDEF"));
}

TEST(CloudItemTest, ComputedMembers) {
  CloudItem folder = minimalItem();
  folder.isFolder = true;
  folder.mimeType = "application/vnd.google-apps.folder";
  EXPECT_FALSE(folder.isGoogleWorkspaceDocument());
  CloudItem doc = minimalItem();
  doc.mimeType = "application/vnd.google-apps.document";
  EXPECT_TRUE(doc.isGoogleWorkspaceDocument());

  const std::pair<const char*, const char*> extensions[] = {
      {"Report.PDF", "pdf"}, {".profile", ""}, {"README", ""}, {"archive.tar.gz", "gz"}, {"trailing.", ""}};
  for (const auto& [name, extension] : extensions) {
    CloudItem item = minimalItem();
    item.name = name;
    EXPECT_EQ(item.fileExtension(), extension) << name;
  }
}

TEST(CloudAccountTest, LabelAndJson) {
  CloudAccount account{.id = kAccount, .provider = ProviderKind::oneDrive, .providerUserID = "u",
                       .email = "", .displayName = "Work", .addedAt = Date(700000000)};
  EXPECT_EQ(account.label(), "Work");
  account.email = "me@example.com";
  EXPECT_EQ(account.label(), "me@example.com");
  const Json json = encodeJson(account);
  EXPECT_EQ(json["addedAt"], "2023-03-08T20:26:40Z");
  EXPECT_EQ(json["id"], "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(decodeJson<CloudAccount>(json), account);
}

TEST(StorageQuotaTest, AvailableAndFraction) {
  struct Case {
    std::int64_t used;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> available;
    std::optional<double> fraction;
  };
  const Case cases[] = {
      {150, 100, 0, 1.0},
      {25, 100, 75, 0.25},
      {25, std::nullopt, std::nullopt, std::nullopt},
      {0, 0, 0, std::nullopt},
      {-10, 100, 110, -0.1},
  };
  for (const auto& c : cases) {
    const StorageQuota q{c.used, c.total};
    EXPECT_EQ(q.available(), c.available) << c.used;
    EXPECT_EQ(q.fractionUsed(), c.fraction) << c.used;
  }
  // Differences that do not fit in 64 bits saturate instead of overflowing.
  EXPECT_EQ((StorageQuota{-2, INT64_MAX}.available()), INT64_MAX);
  EXPECT_EQ((StorageQuota{INT64_MIN, 1}.available()), INT64_MAX);
  EXPECT_EQ(encodeJson(StorageQuota{5, std::nullopt}), (Json{{"used", 5}}));
}

}  // namespace
}  // namespace qm
