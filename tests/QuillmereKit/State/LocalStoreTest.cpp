#include "QuillmereKit/State/LocalStore.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

const Json kGroupInfo = Json{{"QMAppGroupID", "TEAM123.org.quillmere.shared"}};

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalStore::resetForTesting(); }
  void TearDown() override {
    LocalStore::resetForTesting();
  }
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

TEST_F(LocalStoreTest, WithoutAGroupTheStoreIsInTheUsersDataFolder) {
  testing::ScopedEnvironment env;
  const auto expected = env.root() / "data" / "Quillmere";
  EXPECT_EQ(LocalStore::directory(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_EQ(LocalStore::url("accounts.json"), expected / "accounts.json");

  const auto cache = env.root() / "cache" / "Quillmere";
  EXPECT_EQ(LocalStore::cacheDirectory(), cache);
  std::filesystem::remove_all(cache);
  EXPECT_EQ(LocalStore::cacheDirectory(), cache);
  EXPECT_TRUE(std::filesystem::is_directory(cache));
}

TEST_F(LocalStoreTest, TheGroupStoreCopiesInMissingLegacyJsonFilesOnly) {
  testing::ScopedEnvironment env(kGroupInfo);
  const auto legacy = env.root() / "data" / "Quillmere";
  const auto group = env.root() / "data" / "org.quillmere" / "group-containers" / "TEAM123.org.quillmere.shared" /
                     "Library" / "Application Support" / "Quillmere";
  write(legacy / "accounts.json", "[legacy]");
  write(legacy / "dropbox-paths.json", "{legacy}");
  write(legacy / "upper.JSON", "x");
  write(legacy / "accountsjson", "x");
  write(legacy / ".hidden.json", "hidden");
  std::filesystem::create_directories(legacy / "folder.json");
  std::filesystem::create_symlink(legacy / "accounts.json", legacy / "link.json");
  write(group / "dropbox-paths.json", "{group}");

  EXPECT_EQ(LocalStore::directory(), group);
  EXPECT_EQ(readFileIfExists(group / "accounts.json"), "[legacy]");
  EXPECT_EQ(readFileIfExists(group / "dropbox-paths.json"), "{group}");
  EXPECT_EQ(readFileIfExists(group / ".hidden.json"), "hidden");
  for (const char* skipped : {"upper.JSON", "accountsjson", "folder.json", "link.json"}) {
    EXPECT_FALSE(pathExists(group / skipped)) << skipped;
  }
  EXPECT_EQ(readFileIfExists(legacy / "accounts.json"), "[legacy]");  // originals stay

  // Decided once: a later change of configuration does not move the store within the process.
  testing::ScopedEnvironment other;
  EXPECT_EQ(LocalStore::directory(), group);
}

TEST_F(LocalStoreTest, SaveLoadAndTheFailedSaveLine) {
  testing::ScopedEnvironment env;
  testing::LogLines log;
  const auto ownLines = [&log] { return log.messages({.subsystem = ""}); };

  EXPECT_EQ(LocalStore::modificationDate("state.json"), std::nullopt);
  EXPECT_EQ(LocalStore::load<Date>("state.json"), std::nullopt);
  const std::vector<Date> dates = {Date(0), Date(86400)};
  LocalStore::save(dates, "state.json");
  EXPECT_EQ(LocalStore::load<std::vector<Date>>("state.json"), dates);
  EXPECT_EQ(readFileIfExists(LocalStore::url("state.json")),
            "[\n  \"2001-01-01T00:00:00Z\",\n  \"2001-01-02T00:00:00Z\"\n]");
  struct stat st {};
  ASSERT_EQ(::stat(LocalStore::url("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto modified = LocalStore::modificationDate("state.json");
  ASSERT_TRUE(modified.has_value());
  EXPECT_LT(std::abs(modified->secondsSince(Date::now())), 60.0);
  EXPECT_TRUE(ownLines().empty());

  write(LocalStore::url("broken.json"), "[\"2001-01-01T00:00:00Z\"");
  EXPECT_EQ(LocalStore::load<std::vector<Date>>("broken.json"), std::nullopt);

  // A folder where the file should be: the save fails, is logged once, and changes nothing.
  std::filesystem::create_directory(LocalStore::url("blocked.json"));
  LocalStore::save(dates, "blocked.json");
  const auto lines = ownLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Quillmere: failed to save blocked.json: ")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("Quillmere: failed to save blocked.json: ").size());
  EXPECT_TRUE(std::filesystem::is_directory(LocalStore::url("blocked.json")));
}

}  // namespace
}  // namespace qm
