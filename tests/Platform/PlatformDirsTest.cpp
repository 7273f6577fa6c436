/*
 * Unsets HOME, then checks that eight concurrent lookups and one on the calling thread agree on an
 * absolute home folder.
 */
#include "Platform/PlatformDirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(PlatformDirsTest, WithoutHomeTheHomeFolderComesFromThePasswordDatabaseOnAnyThread) {
  std::optional<std::string> saved;
  if (const char* home = std::getenv("HOME")) saved = home;
  ::unsetenv("HOME");
  std::vector<std::future<std::filesystem::path>> lookups;
  // The async policy forces real threads; the default could defer each lookup to get() and run
  // them one after another.
  for (int i = 0; i < 8; ++i) lookups.push_back(std::async(std::launch::async, [] { return PlatformDirs::homeDirectory(); }));
  const std::filesystem::path first = PlatformDirs::homeDirectory();
  for (auto& lookup : lookups) EXPECT_EQ(lookup.get(), first);
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  EXPECT_TRUE(first.is_absolute()) << first;
}

}  // namespace
}  // namespace qm
