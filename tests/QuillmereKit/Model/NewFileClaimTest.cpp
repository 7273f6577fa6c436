#include "QuillmereKit/Model/NewFileClaim.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const ContentHash kSent{HashAlgorithm::quickXor, "AAAAAAAAAAAAAAAAAC0xAQAAAAA="};
const ContentHash kOther{HashAlgorithm::quickXor, "BBBBBBBBBBBBBBBBBC0xAQAAAAA="};

CloudItem file(std::string name, std::vector<ContentHash> hashes, std::string id = "item-1") {
  CloudItem item;
  item.remoteID = std::move(id);
  item.name = std::move(name);
  item.hashes = std::move(hashes);
  return item;
}

// What a claim names: its id where it has one; else its exact name holding one of its digests, as the
// service reports the digest (lower-cased, in the item mapping of one service).
TEST(NewFileClaimTest, NamesOnlyTheFileAtItsPlaceHoldingWhatItSent) {
  const NewFileClaim byName{"v.txt", std::nullopt, {kSent}};
  const NewFileClaim byID{"v.txt", "id-9", {}};
  CloudItem folder = file("v.txt", {kSent});
  folder.isFolder = true;
  const struct {
    const char* what;
    NewFileClaim claim;
    CloudItem item;
    bool named;
  } cases[] = {
      {"its bytes at its name", byName, file("v.txt", {kSent}), true},
      {"its bytes, reported lower-cased", byName,
       file("v.txt", {ContentHash::make(HashAlgorithm::quickXor, kSent.value)}), true},
      {"other bytes at its name", byName, file("v.txt", {kOther}), false},
      {"its bytes at another name", byName, file("v (2).txt", {kSent}), false},
      {"its bytes under another letter case", byName, file("V.txt", {kSent}), false},
      {"no digest reported", byName, file("v.txt", {}), false},
      {"a folder", byName, folder, false},
      {"its id", byID, file("renamed.txt", {}, "id-9"), true},
      {"another id at its name", byID, file("v.txt", {}, "id-8"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.claim.names(c.item), c.named) << c.what;
}

TEST(NewFileClaimTest, DigestsAddUpAtOnePlaceAndStartAfreshAtAnother) {
  const NewFileClaim first = NewFileClaim{}.with("v.txt", std::nullopt, kSent);
  EXPECT_EQ(first, (NewFileClaim{"v.txt", std::nullopt, {kSent}}));
  EXPECT_EQ(first.with("v.txt", std::nullopt, kOther), (NewFileClaim{"v.txt", std::nullopt, {kSent, kOther}}));
  EXPECT_EQ(first.with("v.txt", std::nullopt, kSent), first) << "each digest once";
  EXPECT_EQ(first.with("v (2).txt", std::nullopt, kOther), (NewFileClaim{"v (2).txt", std::nullopt, {kOther}}));
  EXPECT_EQ(first.with("v.txt", std::nullopt, std::nullopt), first);
}

TEST(NewFileClaimTest, RoundTripsThroughJson) {
  for (const NewFileClaim& claim :
       {NewFileClaim{"v.txt", std::nullopt, {kSent, kOther}}, NewFileClaim{"a b.txt", "id-9", {}}}) {
    const Json json = encodeJson(claim, DateCoding::iso8601WholeSeconds);
    EXPECT_EQ(json.contains("remoteID"), claim.remoteID.has_value());
    EXPECT_EQ(json.contains("hashes"), !claim.hashes.empty());
    EXPECT_EQ(decodeJson<NewFileClaim>(std::string_view(json.dump()), DateCoding::iso8601WholeSeconds), claim)
        << json.dump();
  }
}

}  // namespace
}  // namespace qm
