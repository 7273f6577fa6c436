#include "Platform/FileIO.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace qm {
namespace {

TEST(FileIOTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto file = dir / "accounts.json";
  writeFileAtomically(file, "first");
  writeFileAtomically(file, "second");
  EXPECT_EQ(readFileIfExists(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileIOTest, ReadDistinguishesMissingFromUnreadable) {
  testing::TempDir dir;
  EXPECT_EQ(readFileIfExists(dir / "missing.json"), std::nullopt);
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_THROW(readFileIfExists(dir / "folder.json"), std::system_error);
  // A failed write leaves the old content and no temporary behind.
  EXPECT_THROW(writeFileAtomically(dir / "folder.json", "x"), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.json"));
}

TEST(FileIOTest, DirectoriesAndNames) {
  testing::TempDir dir;
  createDirectories(dir / "a" / "b");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  writeFileAtomically(dir / "file", "x");
  EXPECT_THROW(createDirectories(dir / "file"), std::system_error);
  // A folder reached through a symlink (a data folder moved to another disk) is a folder.
  std::filesystem::create_symlink(dir / "a", dir / "linked");
  EXPECT_NO_THROW(createDirectories(dir / "linked" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "c"));

  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(pathExists(dir / "dangling"));
  EXPECT_FALSE(pathExists(dir / "nowhere"));

  for (const char* bad : {"", ".", "..", "a/b", "/"}) EXPECT_FALSE(isSafePathComponent(bad)) << bad;
  EXPECT_FALSE(isSafePathComponent(std::string("a\0b", 3)));
  EXPECT_TRUE(isSafePathComponent("..."));
}

}  // namespace
}  // namespace qm

namespace qm {

// Both ways of moving a file into place refuse to replace anything, a dangling symlink included, and
// leave the source where it was when they refuse. The link() way is what runs on file systems that
// refuse rename flags.
TEST(FileIOTest, MovesNeverReplaceAName) {
  for (const auto publish : {&renameNoReplace, &linkNoReplace}) {
    testing::TempDir dir;
    writeFileAtomically(dir / "new", "new");
    writeFileAtomically(dir / "taken", "old");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_FALSE(publish(dir / "new", dir / "taken"));
    EXPECT_FALSE(publish(dir / "new", dir / "dangling"));
    EXPECT_EQ(readFileIfExists(dir / "taken"), "old");
    EXPECT_EQ(readFileIfExists(dir / "new"), "new");
    EXPECT_TRUE(publish(dir / "new", dir / "free"));
    EXPECT_EQ(readFileIfExists(dir / "free"), "new");
    EXPECT_FALSE(pathExists(dir / "new"));
    EXPECT_THROW(publish(dir / "missing", dir / "other"), std::system_error);
  }
}

// A published file replaces or refuses to replace as asked, and its temporary name is gone whatever
// the outcome, a failed move included.
TEST(FileIOTest, PublishReplacesOrRefusesAndNeverLeavesTheTemporary) {
  testing::TempDir dir;
  writeFileAtomically(dir / "taken", "old");
  writeFileAtomically(dir / ".t", "new");
  EXPECT_FALSE(publishFile(dir / ".t", dir / "taken", PublishMode::createOnly));
  EXPECT_FALSE(pathExists(dir / ".t"));
  EXPECT_EQ(readFileIfExists(dir / "taken"), "old");

  writeFileAtomically(dir / ".t", "new");
  EXPECT_TRUE(publishFile(dir / ".t", dir / "free", PublishMode::createOnly));
  EXPECT_EQ(readFileIfExists(dir / "free"), "new");
  EXPECT_FALSE(pathExists(dir / ".t"));

  writeFileAtomically(dir / ".t", "newer");
  EXPECT_TRUE(publishFile(dir / ".t", dir / "taken", PublishMode::replace));
  EXPECT_EQ(readFileIfExists(dir / "taken"), "newer");
  EXPECT_FALSE(pathExists(dir / ".t"));

  for (const auto mode : {PublishMode::replace, PublishMode::createOnly}) {
    writeFileAtomically(dir / ".t", "lost");
    EXPECT_THROW(publishFile(dir / ".t", dir / "missing" / "f", mode), std::system_error);
    EXPECT_FALSE(pathExists(dir / ".t"));
  }
}

}  // namespace qm
