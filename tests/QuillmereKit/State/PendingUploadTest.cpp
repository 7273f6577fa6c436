#include "QuillmereKit/State/PendingUpload.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const Uuid kAccount = *Uuid::parse("5B1C6A2E-0F5D-4C63-9A2B-6E0D1A1F2B3C");

CloudItem folder() {
  CloudItem item;
  item.accountID = kAccount;
  item.provider = ProviderKind::googleDrive;
  item.remoteID = "folder-1";
  item.name = "Docs";
  item.isFolder = true;
  item.modifiedAt = Date(1.25);
  return item;
}

Json encoded(const auto& value) { return encodeJson(value, DateCoding::secondsSinceReferenceDate); }

template <class T>
T decoded(const std::string& text) {
  return decodeJson<T>(std::string_view(text), DateCoding::secondsSinceReferenceDate);
}

TEST(PendingUploadTest, EnumerationsCodeAsOneKeyObjects) {
  const Json item = encoded(folder());
  const ContentHash digest = ContentHash::make(HashAlgorithm::dropboxContentHash, "ab12");
  EXPECT_EQ(item.at("modifiedAt"), 1.25);
  const NewFileClaim claim{.name = "v (2).txt", .remoteID = std::nullopt, .hashes = {digest}};
  const Json claimJson{{"name", "v (2).txt"}, {"hashes", Json::array({encoded(digest)})}};
  using Target = PendingUpload::Target;
  const std::vector<std::pair<Target, Json>> targets = {
      {Target::newFile(), Json{{"newFile", {{"claims", true}}}}},
      {Target::newFile(folder()), Json{{"newFile", {{"parent", item}, {"claims", true}}}}},
      {Target::newFile(std::nullopt, "1AbC"), Json{{"newFile", {{"remoteID", "1AbC"}, {"claims", true}}}}},
      {Target::newFile(std::nullopt, std::nullopt, claim), Json{{"newFile", {{"claim", claimJson}, {"claims", true}}}}},
      {Target::legacyNewFile(std::nullopt, "1AbC"), Json{{"newFile", {{"remoteID", "1AbC"}}}}},
      {Target::deletion(folder(), claim), Json{{"deletion", {{"parent", item}, {"claim", claimJson}}}}},
      {Target::replace(folder()), Json{{"replace", {{"_0", item}}}}},
  };
  for (const auto& [target, json] : targets) {
    EXPECT_EQ(encoded(target), json);
    EXPECT_EQ(decoded<PendingUpload::Target>(json.dump()), target) << json.dump();
  }
  const std::vector<std::pair<PendingUpload::State, Json>> states = {
      {PendingUpload::State::writing(), Json{{"writing", Json::object()}}},
      {PendingUpload::State::waiting(), Json{{"waiting", Json::object()}}},
      {PendingUpload::State::uploading(), Json{{"uploading", Json::object()}}},
      {PendingUpload::State::failed("No connection."), Json{{"failed", {{"_0", "No connection."}}}}},
  };
  for (const auto& [state, json] : states) {
    EXPECT_EQ(encoded(state), json);
    EXPECT_EQ(decoded<PendingUpload::State>(json.dump()), state) << json.dump();
  }
}

TEST(PendingUploadTest, DecodingAcceptsExtraMembersAndRefusesAmbiguity) {
  EXPECT_EQ(decoded<PendingUpload::Target>(R"({"newFile":{"parent":null,"claims":true}})"),
            PendingUpload::Target::newFile());
  EXPECT_EQ(decoded<PendingUpload::Target>(R"({"newFile":{"remoteID":null,"claims":true}})"),
            PendingUpload::Target::newFile());
  EXPECT_EQ(decoded<PendingUpload::State>(R"({"failed":{"_0":"m"},"other":{}})"), PendingUpload::State::failed("m"));
  EXPECT_EQ(decoded<PendingUpload::State>(R"({"uploading":{"extra":true}})"), PendingUpload::State::uploading());

  for (const char* text : {R"({"writing":{},"waiting":{}})", R"({})", R"({"other":{}})"}) {
    try {
      decoded<PendingUpload::State>(text);
      ADD_FAILURE() << text;
    } catch (const DecodingError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.") << text;
    }
  }
  try {
    decoded<PendingUpload::Target>("{}");
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
  }
  for (const char* text : {R"({"failed":{}})", R"({"failed":{"_0":3}})", R"({"waiting":true})", R"("waiting")"}) {
    EXPECT_THROW(decoded<PendingUpload::State>(text), DecodingError) << text;
  }
  EXPECT_THROW(decoded<PendingUpload::Target>(R"({"replace":{}})"), DecodingError);
}

TEST(PendingUploadTest, RecordsRoundTripExactlyAndNeedEveryKey) {
  const PendingUpload record{*Uuid::parse("00000000-0000-4000-8000-00000000000a"), kAccount, "report.pdf",
                             PendingUpload::Target::replace(folder()), 1234567890123, PendingUpload::State::waiting(),
                             Date(735000000.123456789)};
  const Json json = encoded(record);
  EXPECT_EQ(json.at("id"), "00000000-0000-4000-8000-00000000000A");
  EXPECT_EQ(json.at("updatedAt"), 735000000.123456789);
  const auto back = decoded<PendingUpload>(dumpJson(json));
  EXPECT_EQ(back, record);
  EXPECT_EQ(back.updatedAt.secondsSinceReferenceDate(), record.updatedAt.secondsSinceReferenceDate());

  Json missing = json;
  missing.erase("updatedAt");
  EXPECT_THROW(decoded<PendingUpload>(missing.dump()), DecodingError);
  Json fractionalSize = json;
  fractionalSize["size"] = 1.5;
  EXPECT_THROW(decoded<PendingUpload>(fractionalSize.dump()), DecodingError);
}

// Records of the versions before claims were kept: the digests every attempt sent, kept at the record's
// name, read as its claim there; without them nothing says whether an attempt made the file.
TEST(PendingUploadTest, OlderVersionsNewFilesReadAsTheyMeant) {
  const ContentHash digest = ContentHash::make(HashAlgorithm::dropboxContentHash, "ab12");
  const PendingUpload base{*Uuid::parse("00000000-0000-4000-8000-00000000000a"),
                           kAccount,
                           "v.txt",
                           PendingUpload::Target::newFile(),
                           3,
                           PendingUpload::State::uploading(),
                           Date(1)};
  Json json = encoded(base);
  json["target"] = Json{{"newFile", {{"attemptHashes", Json::array({encoded(digest)})}}}};
  EXPECT_EQ(decoded<PendingUpload>(json.dump()).target.claim(),
            (NewFileClaim{.name = "v.txt", .remoteID = std::nullopt, .hashes = {digest}}));
  json["target"] = Json{{"newFile", Json::object()}};
  const auto legacy = decoded<PendingUpload>(json.dump()).target;
  EXPECT_FALSE(legacy.keepsClaims());
  EXPECT_FALSE(legacy.claim());
}

TEST(PendingUploadTest, CompletenessAndEquality) {
  PendingUpload record{Uuid::random(), kAccount, "a", PendingUpload::Target::newFile(), 0,
                       PendingUpload::State::writing(), Date(0)};
  EXPECT_FALSE(record.isComplete());
  for (const auto& state : {PendingUpload::State::waiting(), PendingUpload::State::uploading(),
                            PendingUpload::State::failed("x")}) {
    record.state = state;
    EXPECT_TRUE(record.isComplete());
  }
  auto other = record;
  other.state = PendingUpload::State::failed("y");
  EXPECT_NE(record, other);
  EXPECT_NE(PendingUpload::Target::newFile(), PendingUpload::Target::newFile(folder()));
  EXPECT_TRUE(record.needsData());
  record.target =
      PendingUpload::Target::deletion(std::nullopt, NewFileClaim{.name = "a", .remoteID = "x", .hashes = {}});
  EXPECT_FALSE(record.needsData()) << "a deletion has no bytes to send";
}

}  // namespace
}  // namespace qm
