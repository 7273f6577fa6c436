// What quillmere-fs refuses to mount, from the account list.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/FileIO.h"
#include "QuillmereFS/Volume/AccountListPreflight.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/support/TempDir.h"

namespace qm::fs {
namespace {

// Each case brings the account list file into one state inside a fresh environment and compares
// what the preflight answers. A missing and an empty list give the same hint on adding an account,
// contents that cannot be used give a message with the path, and a list with one account gives no
// problem.
TEST(AccountListPreflightTest, NamesAListThatCannotBeReadAndTellsHowToAddAnAccount) {
  // A function rather than a value: the path depends on the environment of the running case, so it
  // is worked out again at each use.
  const auto file = [] { return LocalStore::url(std::string(AccountStore::fileName)); };
  const CloudAccount account{.id = Uuid::random(), .provider = ProviderKind::oneDrive, .addedAt = Date(0)};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> problem;  // nothing: mounts
  };
  const Case cases[] = {
      {"no file", [] {}, "no accounts yet; add one with: quillmere account add google|dropbox|onedrive"},
      {"an empty list", [] { AccountStore::save({}); },
       "no accounts yet; add one with: quillmere account add google|dropbox|onedrive"},
      {"one account", [&] { AccountStore::save({account}); }, std::nullopt},
      {"not JSON", [&] { writeFileAtomically(file(), "[{"); }, "cannot be read"},
      {"an account that does not decode", [&] { writeFileAtomically(file(), R"([{"id": "x"}])"); },
       "cannot be read"},
      {"a folder in its place", [&] { std::filesystem::create_directories(file()); }, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qm::testing::ScopedEnvironment env;
    LocalStore::resetForTesting();  // the data folder is decided once per process
    c.arrange();
    const auto problem = AccountListPreflight::problem();
    if (!c.problem) {
      EXPECT_EQ(problem, std::nullopt);
    } else if (*c.problem == "cannot be read") {
      // The table holds just the end of this message as a marker, since the path is not known
      // until the case's environment is in place.
      EXPECT_EQ(problem, "the account list " + file().string() + " cannot be read");
    } else {
      EXPECT_EQ(problem, c.problem);
    }
  }
  // The last case's environment is gone by now, so the data folder chosen inside it must not stay
  // in use for later tests of this process.
  LocalStore::resetForTesting();
}

}  // namespace
}  // namespace qm::fs
