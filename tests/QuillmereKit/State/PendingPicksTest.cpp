#include "QuillmereKit/State/PendingPicks.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "Platform/Json.h"
#include "QuillmereKit/State/IDSetFiles.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

TEST(PendingPicksTest, PicksAreAddedAndTakenPerAccount) {
  testing::ScopedEnvironment env(Json{{"QMAppGroupID", "TEAM123.org.quillmere.shared"}});
  const Uuid account = Uuid::random();
  const Uuid other = Uuid::random();
  const auto file = *IDSetFiles::fileURL(PendingPicks::fileName);

  PendingPicks::add({}, account);
  EXPECT_EQ(readFileIfExists(file), "{}");
  PendingPicks::add({"p2", "p1"}, account);
  PendingPicks::add({"q"}, other);
  auto taken = PendingPicks::take(account);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(PendingPicks::take(account).empty());
  EXPECT_EQ(readFileIfExists(file), "{\"" + other.uuidString() + "\":[\"q\"]}");
}

}  // namespace
}  // namespace qm
