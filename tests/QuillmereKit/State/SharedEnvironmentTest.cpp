/*
 * Checks how identifiers from the bundle info become an app group, a keychain group and a
 * container folder, and how a posted notification reaches its observers. A ScopedEnvironment
 * supplies the bundle info as Json and the root folder, and the static SharedEnvironment calls
 * then answer from it. The environment therefore has to stay alive while their results are
 * compared.
 */
#include "QuillmereKit/State/SharedEnvironment.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace qm {
namespace {

TEST(SharedEnvironmentTest, ValidatesIdentifiersFromTheBundleInfo) {
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  // The last row keeps its leading space in the result: validation accepts or refuses a value but
  // does not trim it.
  const std::vector<Case> cases = {
      {Json(), std::nullopt},
      {Json(42), std::nullopt},
      {Json(true), std::nullopt},
      {Json::array({"TEAM.org.quillmere.shared"}), std::nullopt},
      {Json(""), std::nullopt},
      {Json("$(TeamIdentifierPrefix)org.quillmere.shared"), std::nullopt},
      {Json("TEAM.$(SUFFIX)"), std::nullopt},
      {Json("org.quillmere.shared"), std::nullopt},  // no team qualifier in front
      {Json("TEAM123.org.quillmere.shared"), "TEAM123.org.quillmere.shared"},
      {Json(" TEAM123.org.quillmere.shared"), " TEAM123.org.quillmere.shared"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedEnvironment::validatedIdentifier(c.value), c.expected) << c.value.dump();
    // Both keys get the same value, so the two accessors are held to the same rule as
    // validatedIdentifier(). The environment is rebuilt for each case.
    testing::ScopedEnvironment env(Json{{"QMAppGroupID", c.value}, {"QMKeychainAccessGroup", c.value}});
    EXPECT_EQ(SharedEnvironment::appGroupID(), c.expected) << c.value.dump();
    EXPECT_EQ(SharedEnvironment::keychainAccessGroup(), c.expected) << c.value.dump();
  }
  testing::ScopedEnvironment empty;
  EXPECT_EQ(SharedEnvironment::appGroupID(), std::nullopt);
  EXPECT_EQ(SharedEnvironment::groupContainer(), std::nullopt);
}

TEST(SharedEnvironmentTest, TheGroupContainerIsAFolderNamedByASafeIdentifier) {
  {
    testing::ScopedEnvironment env(Json{{"QMAppGroupID", "TEAM123.org.quillmere.shared"}});
    EXPECT_EQ(SharedEnvironment::groupContainer(),
              env.root() / "data" / "org.quillmere" / "group-containers" / "TEAM123.org.quillmere.shared");
    EXPECT_FALSE(std::filesystem::exists(*SharedEnvironment::groupContainer()));  // not created here
  }
  // groupContainer() is stricter than appGroupID(): a leading space is accepted in an identifier
  // above, but not as a folder name here.
  for (const char* unsafe : {"TEAM/../../etc", "..", " TEAM123.x", "TEAM\xC3\xA9.x"}) {
    testing::ScopedEnvironment env(Json{{"QMAppGroupID", unsafe}});
    EXPECT_EQ(SharedEnvironment::groupContainer(), std::nullopt) << unsafe;
  }
}

TEST(SharedEnvironmentTest, NotificationNamesAreFixed) {
  testing::ScopedEnvironment env(Json{{"QMAppGroupID", "TEAM.com.example.other"}});
  EXPECT_EQ(SharedEnvironment::contentChangedNotification, "org.quillmere.content-changed");
  EXPECT_EQ(SharedEnvironment::accountsChangedNotification, "org.quillmere.accounts-changed");
  EXPECT_EQ(SharedEnvironment::fileProviderItemFormat, 3);
}

TEST(SharedEnvironmentTest, TwoObserversOfOneNameAreBothCalled) {
  testing::ScopedEnvironment env;
  EXPECT_EQ(SharedEnvironment::notificationDirectory(), env.root() / "runtime" / "org.quillmere.notifications");
  std::mutex mutex;
  std::condition_variable changed;
  int first = 0;
  int second = 0;
  const auto count = [&](int& counter) {
    // The callback works on this test's locals by reference, and takes the mutex because the
    // waiting thread reads the same counters.
    return [&] {
      std::lock_guard lock(mutex);
      ++counter;
      changed.notify_all();
    };
  };
  const std::string name(SharedEnvironment::contentChangedNotification);
  EXPECT_GT(SharedEnvironment::observe(name, count(first)), 0);
  EXPECT_GT(SharedEnvironment::observe(name, count(second)), 0);
  SharedEnvironment::post("org.quillmere.nobody-listens");
  SharedEnvironment::post(name);
  // Locked only after both posts, so a callback can take the mutex whichever thread it runs on.
  std::unique_lock lock(mutex);
  // Ten seconds is only the upper limit; the wait ends as soon as each observer has been called
  // once.
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return first == 1 && second == 1; }));
}

}  // namespace
}  // namespace qm
