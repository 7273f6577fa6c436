#include "QuillmereKit/State/HiddenItems.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "Platform/Json.h"
#include "QuillmereKit/State/IDSetFiles.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

const Uuid kAccount = *Uuid::parse("5b1c6a2e-0f5d-4c63-9a2b-6e0d1a1f2b3c");
const Uuid kOther = *Uuid::parse("00000000-0000-4000-8000-000000000001");
const std::string kKey = "5B1C6A2E-0F5D-4C63-9A2B-6E0D1A1F2B3C";

class HiddenItemsTest : public ::testing::Test {
 protected:
  testing::ScopedEnvironment env{Json{{"QMAppGroupID", "TEAM123.org.quillmere.shared"}}};

  static std::filesystem::path file(std::string_view name) { return *IDSetFiles::fileURL(name); }
  static std::optional<std::string> contents(std::string_view name) { return readFileIfExists(file(name)); }
  static void write(std::string_view name, const std::string& text) {
    createDirectories(file(name).parent_path());
    std::ofstream(file(name)) << text;
  }
  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(HiddenItemsTest, HidingFillsBothFilesAndUnhidingEmptiesThem) {
  write(HiddenItems::fileName, R"({"00000000-0000-4000-8000-000000000001":["keep"]})");
  HiddenItems::hide({"b-id", "a-id"}, kAccount);
  const std::string expected = R"({"00000000-0000-4000-8000-000000000001":["keep"],")" + kKey + R"(":["a-id","b-id"]})";
  EXPECT_EQ(contents(HiddenItems::fileName), expected);
  EXPECT_EQ(contents(HiddenItems::pendingRemovalsFileName), "{\"" + kKey + R"(":["a-id","b-id"]})");
  EXPECT_EQ(HiddenItems::ids(kAccount), (std::set<std::string>{"a-id", "b-id"}));

  HiddenItems::unhide({"a-id", "b-id", "never-hidden"}, kAccount);
  EXPECT_EQ(contents(HiddenItems::fileName), R"({"00000000-0000-4000-8000-000000000001":["keep"]})");
  EXPECT_EQ(contents(HiddenItems::pendingRemovalsFileName), "{}");
  EXPECT_TRUE(HiddenItems::ids(kAccount).empty());
}

TEST_F(HiddenItemsTest, PendingRemovalsAreTakenOnce) {
  HiddenItems::hide({"x", "y"}, kAccount);
  HiddenItems::hide({"z"}, kOther);
  EXPECT_EQ(sorted(HiddenItems::takePendingRemovals(kAccount)), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(HiddenItems::takePendingRemovals(kAccount).empty());
  EXPECT_EQ(IDSetFiles::idSet(kOther, HiddenItems::pendingRemovalsFileName), (std::set<std::string>{"z"}));
  EXPECT_EQ(HiddenItems::ids(kAccount), (std::set<std::string>{"x", "y"}));  // still hidden
}

TEST_F(HiddenItemsTest, HandWrittenFilesAreReadAsSetsAndWrittenBackClean) {
  write(HiddenItems::fileName, "{ \"" + kKey + "\" : [\"b\", \"a\", \"b\"], \"" + kOther.uuidString() + "\": [] }");
  EXPECT_EQ(HiddenItems::ids(kAccount), (std::set<std::string>{"a", "b"}));
  HiddenItems::hide({}, kAccount);
  EXPECT_EQ(contents(HiddenItems::fileName), "{\"" + kKey + R"(":["a","b"]})");
}

TEST_F(HiddenItemsTest, AFileThatCannotBeUnderstoodIsNeverWipedByAChange) {
  testing::LogLines log;

  // Malformed content: reads as empty, and the next change keeps it aside before writing.
  const std::string malformed = "{\"" + kOther.uuidString() + "\":[1,2]}";
  write(HiddenItems::fileName, malformed);
  EXPECT_TRUE(HiddenItems::ids(kOther).empty());
  HiddenItems::hide({"new"}, kAccount);
  EXPECT_EQ(contents(HiddenItems::fileName), "{\"" + kKey + R"(":["new"]})");
  auto aside = file(HiddenItems::fileName);
  aside += ".corrupt";
  EXPECT_EQ(readFileIfExists(aside), malformed);

  // A read error other than "no such file": the change is abandoned and the file left alone.
  std::filesystem::remove(file(HiddenItems::pendingRemovalsFileName));
  std::filesystem::create_directory(file(HiddenItems::pendingRemovalsFileName));
  HiddenItems::hide({"more"}, kAccount);
  EXPECT_TRUE(std::filesystem::is_directory(file(HiddenItems::pendingRemovalsFileName)));
  EXPECT_TRUE(HiddenItems::takePendingRemovals(kAccount).empty());
  EXPECT_EQ(HiddenItems::ids(kAccount), (std::set<std::string>{"more", "new"}));
  EXPECT_EQ(log.messages().size(), 3u);  // moved aside, then two abandoned changes
}

TEST(HiddenItemsWithoutGroupTest, EverythingReadsEmptyAndNothingIsWritten) {
  testing::ScopedEnvironment env;
  HiddenItems::hide({"a"}, kAccount);
  EXPECT_TRUE(HiddenItems::ids(kAccount).empty());
  EXPECT_TRUE(HiddenItems::takePendingRemovals(kAccount).empty());
  EXPECT_FALSE(IDSetFiles::fileURL(HiddenItems::fileName).has_value());
  EXPECT_FALSE(pathExists(env.root() / "data"));
}

}  // namespace
}  // namespace qm
