#include "QuillmereKit/Providers/GoogleDrive/ReachableFolders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using Parents = std::vector<std::string>;

TEST(ReachableFoldersTest, PassesParentsThroughUntilLoaded) {
  ReachableFolders folders;
  EXPECT_FALSE(folders.isLoaded());
  EXPECT_EQ(folders.reachableParents({"abc"}), Parents{"abc"});
  EXPECT_EQ(folders.reachableParents({}), Parents{});
  folders.addFolder("F1");  // nothing is loaded: not remembered
  EXPECT_FALSE(folders.contains("F1"));
}

TEST(ReachableFoldersTest, RehomesItemsWhoseFirstParentIsNotVisible) {
  ReachableFolders folders;
  folders.beginScan().store({"F1"}, "R1");
  struct Case {
    Parents given;
    Parents expected;
  };
  const Case cases[] = {
      {{}, {"root"}},
      {{"root"}, {"root"}},
      {{"R1"}, {"R1"}},
      {{"F1", "X"}, {"F1", "X"}},
      {{"X", "F1"}, {"root"}},
      {{"X"}, {"root"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folders.reachableParents(c.given), c.expected) << testing::PrintToString(c.given);
  }
}

TEST(ReachableFoldersTest, LaterScanReplacesTheSetAndAdditionsGrowIt) {
  ReachableFolders folders;
  folders.beginScan().store({"A", "B"}, "R1");
  folders.addFolder("C");
  EXPECT_TRUE(folders.contains("C"));
  folders.beginScan().store({"B"}, "R2");
  EXPECT_FALSE(folders.contains("A"));
  EXPECT_TRUE(folders.contains("B"));
  EXPECT_EQ(folders.rootID(), "R2");
}

TEST(ReachableFoldersTest, AbandonedScanChangesNothing) {
  ReachableFolders folders;
  { auto scan = folders.beginScan(); }
  EXPECT_FALSE(folders.isLoaded());
  folders.beginScan().store({"A"}, "R1");
  { auto scan = folders.beginScan(); }
  EXPECT_TRUE(folders.contains("A"));
  EXPECT_EQ(folders.rootID(), "R1");
}

// Two overlapping scans: the one that started first and finishes last must not take away what the
// newer scan found, nor a folder created while it ran.
TEST(ReachableFoldersTest, OlderScanNeverOverwritesNewerOne) {
  ReachableFolders folders;
  auto older = folders.beginScan();
  auto newer = folders.beginScan();
  newer.store({"A", "New"}, "R1");
  older.store({"A"}, "R1");
  EXPECT_TRUE(folders.contains("New"));
}

TEST(ReachableFoldersTest, FolderAddedDuringScanSurvivesIt) {
  ReachableFolders folders;
  folders.beginScan().store({"A"}, "R1");
  auto scan = folders.beginScan();
  folders.addFolder("Created");  // after the scan's listing was taken
  scan.store({"A"}, "R1");
  EXPECT_TRUE(folders.contains("Created"));

  // The same when nothing was loaded before the scan.
  ReachableFolders fresh;
  auto first = fresh.beginScan();
  fresh.addFolder("Created");
  first.store({"A"}, "R1");
  EXPECT_TRUE(fresh.contains("Created"));
}

}  // namespace
}  // namespace qm
