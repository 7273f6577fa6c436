/*
 * Checks the Manager's temporary folder on a real disk, the registry that finds a manager by its
 * domain, and the byte strings that mark the two initial pages.
 */
#include "Platform/FileProvider/Manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Platform/FileProvider/Bytes.h"
#include "Platform/TextCase.h"
#include "tests/support/TempDir.h"

namespace qm::fp {
namespace {

TEST(ManagerTest, TheTemporaryFolderIsOwnerOnly) {
  testing::TempDir dir;
  Manager manager(dir / "domain");
  const auto folder = manager.temporaryDirectoryURL();
  struct stat st {};
  // lstat doesn't follow links, so a symlink to a folder would fail the check below.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(manager.temporaryDirectoryURL(), folder);
}

TEST(ManagerTest, AFileInPlaceOfTheFolderIsAnError) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "domain");
  // A plain file already holds the name the temporary folder needs.
  std::ofstream(dir / "domain" / "tmp") << "x";
  Manager manager(dir / "domain");
  EXPECT_THROW(manager.temporaryDirectoryURL(), std::system_error);
}

TEST(ManagerTest, OnlyRegisteredDomainsHaveAManager) {
  testing::TempDir dir;
  const Domain domain{"test.manager", "Test"};
  EXPECT_EQ(ManagerRegistry::managerFor(domain), nullptr);
  ManagerRegistry::add(domain, dir / "d");
  EXPECT_NE(ManagerRegistry::managerFor(domain), nullptr);
  // The registry is static and outlives the test, so the domain has to be taken out again.
  ManagerRegistry::remove(domain);
  EXPECT_EQ(ManagerRegistry::managerFor(domain), nullptr);
}

// Bytes that aren't valid UTF-8 can't equal a page made from ordinary text such as "name".
TEST(PageTest, InitialPagesAreNeverUtf8AndDiffer) {
  const auto& byName = initialPageSortedByName();
  const auto& byDate = initialPageSortedByDate();
  EXPECT_NE(byName, byDate);
  EXPECT_FALSE(isValidUtf8(textOf(byName)));
  EXPECT_FALSE(isValidUtf8(textOf(byDate)));
  EXPECT_TRUE(isInitialPage(byName));
  EXPECT_FALSE(isInitialPage(bytesOf("name")));
}

}  // namespace
}  // namespace qm::fp
