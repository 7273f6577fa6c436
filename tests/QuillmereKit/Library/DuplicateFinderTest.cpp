/*
 * Runs DuplicateFinder::findDuplicates on small hand-built item lists and checks which items end
 * up grouped, in what order and with what confidence. Items come from one builder that puts them
 * in a single account, so the remote ID alone tells them apart. Results are reduced to lists of
 * remote IDs, which lets a whole grouping be compared in one expectation.
 */
#include "QuillmereKit/Library/DuplicateFinder.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const Uuid kAccount = *Uuid::parse("00000000-0000-0000-0000-000000000001");

CloudItem file(const std::string& id, const std::string& name, std::optional<std::int64_t> size,
               std::vector<ContentHash> hashes = {}, std::optional<double> modified = std::nullopt) {
  CloudItem item{.accountID = kAccount, .remoteID = id, .name = name, .size = size, .hashes = std::move(hashes)};
  if (modified) item.modifiedAt = Date(*modified);
  return item;
}

ContentHash md5(const std::string& v) { return ContentHash::make(HashAlgorithm::md5, v); }
ContentHash sha1(const std::string& v) { return ContentHash::make(HashAlgorithm::sha1, v); }

// Keeps the order of groups and of items within them, so comparing the result checks ordering as
// well as membership.
std::vector<std::vector<std::string>> groupIDs(const std::vector<DuplicateGroup>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    std::vector<std::string> ids;
    for (const auto& i : g.items) ids.push_back(i.remoteID);
    out.push_back(ids);
  }
  return out;
}

TEST(DuplicateFinderTest, NothingToGroup) {
  CloudItem folder = file("f", "a", 5);
  folder.isFolder = true;
  CloudItem doc = file("d", "a", 5);
  doc.mimeType = "application/vnd.google-apps.document";
  // The third list shares the name "a" throughout. The folder and the document even share size 5,
  // so only their kind can keep them apart; the other two have a zero and an unknown size.
  const std::vector<std::vector<CloudItem>> inputs = {
      {}, {file("a", "a", 5)}, {folder, doc, file("z", "a", 0), file("u", "a", std::nullopt)}};
  for (const auto& input : inputs) EXPECT_TRUE(DuplicateFinder::findDuplicates(input).empty());
}

TEST(DuplicateFinderTest, LinksAndConfidence) {
  struct Case {
    const char* name;
    std::vector<CloudItem> items;
    std::vector<std::vector<std::string>> groups;
    DuplicateGroup::Confidence confidence = DuplicateGroup::Confidence::likely;
  };
  // In the chain, 3 has no hash and could pair with 1 or 2, but their sha1 values differ. It joins
  // 1, and 2 stays out rather than being linked through 3.
  const Case cases[] = {
      {"same md5, different names and sizes", {file("1", "x", 10, {md5("aa")}), file("2", "y", 20, {md5("AA")})},
       {{"1", "2"}}, DuplicateGroup::Confidence::identical},
      {"same name ignoring case and size", {file("1", "Report.PDF", 10), file("2", "report.pdf", 10)}, {{"1", "2"}}},
      {"different sha1 refuses", {file("1", "a", 10, {sha1("1")}), file("2", "a", 10, {sha1("2")})}, {}},
      {"no shared algorithm never refuses",
       {file("1", "a", 10, {ContentHash::make(HashAlgorithm::dropboxContentHash, "d")}), file("2", "a", 10, {md5("m")})},
       {{"1", "2"}}},
      {"chain of three",
       {file("1", "a", 10, {sha1("1")}), file("2", "a", 10, {sha1("2")}), file("3", "a", 10)},
       {{"1", "3"}}},
      {"the same item twice is not its own copy", {file("1", "a", 10, {md5("m")}), file("1", "a", 10, {md5("m")})}, {}},
  };
  for (const auto& c : cases) {
    const auto groups = DuplicateFinder::findDuplicates(c.items);
    EXPECT_EQ(groupIDs(groups), c.groups) << c.name;
    // EXPECT_EQ does not stop the test, so this guards the index when no group came back.
    if (!groups.empty()) {
      EXPECT_EQ(groups[0].confidence, c.confidence) << c.name;
    }
  }
}

TEST(DuplicateFinderTest, OrderingSizesAndIds) {
  // Dates run against input order: 3, 1, then none gives big3, big2, big1.
  const auto groups = DuplicateFinder::findDuplicates({
      file("small1", "s", 10, {md5("s")}, 5),
      file("big1", "b", 1000, {md5("b")}),
      file("small2", "s", 10, {md5("s")}, 9),
      file("big2", "Big", 1000, {md5("b")}, 1),
      file("big3", "b", 1000, {md5("b")}, 3),
  });
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groupIDs(groups), (std::vector<std::vector<std::string>>{{"big3", "big2", "big1"}, {"small2", "small1"}}));
  // One copy is kept: 3 * 1000 - 1000 = 2000.
  EXPECT_EQ(groups[0].recoverableBytes(), 2000);
  EXPECT_EQ(groups[0].displayName(), "b");
  const std::string prefix = kAccount.uuidString() + "|";
  // The id lists big1 first, unlike the items, which start with big3.
  EXPECT_EQ(groups[0].id, prefix + "big1," + prefix + "big2," + prefix + "big3");
}

TEST(DuplicateFinderTest, HugeSizesDoNotOverflow) {
  // Two spare copies of INT64_MAX bytes exceed the type, so the total must stop at INT64_MAX.
  const auto groups = DuplicateFinder::findDuplicates(
      {file("1", "a", INT64_MAX, {md5("m")}), file("2", "a", INT64_MAX, {md5("m")}), file("3", "a", INT64_MAX, {md5("m")})});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].recoverableBytes(), INT64_MAX);
}

}  // namespace
}  // namespace qm
