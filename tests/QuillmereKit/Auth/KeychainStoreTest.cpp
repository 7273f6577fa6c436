/*
 * Checks KeychainStore's reading, storing, migrating and removing, mostly against an in-memory
 * backend and at the end against the default one, which writes files. The fixture installs a
 * ScriptedBackend before each of its tests and uninstalls it afterwards. The store's static
 * methods then reach that backend, which records each call and either answers with a scripted
 * status or works on its map. An account can have an item in the access group and a legacy one
 * outside it, and ScopedEnvironment sets whether a group is configured. Tests seed items or
 * statuses, call the store, then inspect the items, calls and log lines.
 */
#include "QuillmereKit/Auth/KeychainStore.h"

#include <sys/stat.h>

#include <deque>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereKit/Model/CloudAccount.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

constexpr std::string_view kGroup = "TEAM123.org.quillmere.shared";
const std::string kAccount = "tokens.5B1C6A2E-0F5D-4C63-9A2B-6E0D1A1F2B3C";

// A keychain that keeps items in memory, records every call, and answers with scripted statuses
// when told to.
class ScriptedBackend final : public SecretBackend {
 public:
  // The defaulted equality lets a test compare a whole list of calls at once, including their
  // order and keys.
  struct Call {
    std::string op;
    SecretItemKey key;
    bool operator==(const Call&) const = default;
  };
  struct Item {
    std::string data;
    SecretItemAttributes attributes;
  };

  std::vector<Call> calls;
  // One account can be present twice, once in the group and once outside it, which is what the
  // migration tests depend on.
  std::map<std::pair<std::string, bool>, Item> items;  // (account, in the group)
  // Statuses to answer instead of doing the work, per operation and per group/legacy key, in order.
  std::map<std::pair<std::string, bool>, std::deque<std::int32_t>> scripted;

  // Seeds an item directly: no call is recorded and no scripted status is used up.
  void put(const std::string& account, bool inGroup, std::string data) {
    items[{account, inGroup}] = {std::move(data), {"Quillmere (" + account + ")"}};
  }
  bool has(const std::string& account, bool inGroup) const { return items.count({account, inGroup}) != 0; }

  std::int32_t update(const SecretItemKey& key, std::string_view data) override {
    // A scripted status replaces the work entirely, so the items stay as they were. The other
    // operations follow the same pattern.
    if (auto s = next("update", key)) return *s;
    const auto it = items.find(slot(key));
    if (it == items.end()) return KeychainStatus::itemNotFound;
    // Only the bytes change; the attributes given when the item was added stay.
    it->second.data = std::string(data);
    return KeychainStatus::success;
  }
  std::int32_t add(const SecretItemKey& key, std::string_view data, const SecretItemAttributes& attributes) override {
    if (auto s = next("add", key)) return *s;
    // An existing item is never overwritten by an add, so the store has to update it instead.
    if (items.count(slot(key)) != 0) return KeychainStatus::duplicateItem;
    items[slot(key)] = {std::string(data), attributes};
    return KeychainStatus::success;
  }
  SecretReadResult read(const SecretItemKey& key) override {
    if (auto s = next("read", key)) return {*s, std::nullopt};
    const auto it = items.find(slot(key));
    if (it == items.end()) return {KeychainStatus::itemNotFound, std::nullopt};
    return {KeychainStatus::success, it->second.data};
  }
  std::int32_t remove(const SecretItemKey& key) override {
    if (auto s = next("remove", key)) return *s;
    return items.erase(slot(key)) != 0 ? KeychainStatus::success : KeychainStatus::itemNotFound;
  }

 private:
  // Keeps only whether a group is given, not its name or the service. A wrong name or service
  // therefore shows up in the recorded calls, not in the items.
  static std::pair<std::string, bool> slot(const SecretItemKey& key) { return {key.account, key.accessGroup.has_value()}; }

  // Records the call, then takes the oldest scripted status for this operation and place, or
  // returns nullopt to let the operation do its work. With {itemNotFound, io} queued for a group
  // update, the first update gets itemNotFound, the second io, and a third really updates.
  std::optional<std::int32_t> next(const std::string& op, const SecretItemKey& key) {
    calls.push_back({op, key});
    auto& queue = scripted[{op, key.accessGroup.has_value()}];
    if (queue.empty()) return std::nullopt;
    const auto status = queue.front();
    queue.pop_front();
    return status;
  }
};

// GoogleTest builds a new fixture for each test, so each starts with an empty backend, while the
// store's choice of backend outlives the fixture and must be reset.
class KeychainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { KeychainStore::setBackendForTesting(backend); }
  void TearDown() override {
    // The file test at the end installs no backend of its own and relies on the store being back
    // on its default.
    KeychainStore::setBackendForTesting(nullptr);
  }

  // The lines logged so far, each as "[subsystem] message" ("message" without a subsystem).
  std::vector<std::string> lines() const {
    std::vector<std::string> shown;
    for (const auto& line : log.all()) {
      shown.push_back((line.subsystem.empty() ? "" : "[" + line.subsystem + "] ") + line.message);
    }
    return shown;
  }

  // The keys the store is expected to build. They differ only in the access group.
  static SecretItemKey groupKey() { return {"org.quillmere.Quillmere", kAccount, std::string(kGroup)}; }
  static SecretItemKey legacyKey() { return {"org.quillmere.Quillmere", kAccount, std::nullopt}; }

  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  testing::LogLines log;
};

TEST_F(KeychainStoreTest, WithoutAGroupItemsAreCreatedReadAndRemovedByServiceAndAccount) {
  // No access group is configured here, so the store must use the key without one throughout.
  testing::ScopedEnvironment env;
  EXPECT_EQ(KeychainStore::service(), "org.quillmere.Quillmere");
  KeychainStore::set("secret-bytes", kAccount);
  ASSERT_TRUE(backend->has(kAccount, false));
  const auto& item = backend->items.at({kAccount, false});
  EXPECT_EQ(item.attributes.label, "Quillmere (" + kAccount + ")");
  EXPECT_EQ(item.attributes.accessibility, SecretAccessibility::afterFirstUnlock);
  EXPECT_EQ(KeychainStore::data(kAccount), "secret-bytes");

  // A later store changes only the bytes; the item keeps the label it was created with.
  backend->items.at({kAccount, false}).attributes.label = "kept";
  KeychainStore::set("newer", kAccount);
  EXPECT_EQ(backend->items.at({kAccount, false}).attributes.label, "kept");
  EXPECT_EQ(KeychainStore::data(kAccount), "newer");

  // Cleared so that the comparison below covers the removal alone: one call, with no attempt on a
  // group item.
  backend->calls.clear();
  KeychainStore::remove(kAccount);
  EXPECT_EQ(backend->calls, (std::vector<ScriptedBackend::Call>{{"remove", legacyKey()}}));
  EXPECT_EQ(KeychainStore::data(kAccount), std::nullopt);
}

TEST_F(KeychainStoreTest, LegacyItemsMoveIntoTheGroup) {
  testing::ScopedEnvironment env(Json{{"QMKeychainAccessGroup", kGroup}});
  log.clear();
  // The script pairs an (operation, in the group) slot with the status to answer. The two "after"
  // flags say where the item must be once a single read has finished.
  struct Case {
    const char* name;
    bool legacyPresent;
    std::vector<std::pair<std::pair<std::string, bool>, std::int32_t>> script;
    std::optional<std::string> expected;
    bool groupAfter;
    bool legacyAfter;
    std::string logLine;
  };
  // A legacy item is given up only after the group has it. In "store fails" the legacy read yields
  // "old" and the group add then fails, so the value is still returned, the legacy item stays and
  // the failure is logged. A failing legacy read counts as no value: nothing is thrown or logged.
  const std::vector<Case> cases = {
      {"migrates", true, {}, "old", true, false, ""},
      {"nothing anywhere", false, {}, std::nullopt, false, false, ""},
      {"legacy read fails", true, {{{"read", false}, KeychainStatus::interactionNotAllowed}}, std::nullopt, false, true, ""},
      {"store fails",
       true,
       {{{"add", true}, KeychainStatus::interactionNotAllowed}},
       "old",
       false,
       true,
       "Quillmere: keychain migration of " + kAccount + " failed: status(-25308)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->items.clear();
    // A status left unused by one case would otherwise be answered in the next.
    backend->scripted.clear();
    log.clear();
    if (c.legacyPresent) backend->put(kAccount, false, "old");
    for (const auto& [slot, status] : c.script) backend->scripted[slot].push_back(status);
    EXPECT_EQ(KeychainStore::data(kAccount), c.expected);
    EXPECT_EQ(backend->has(kAccount, true), c.groupAfter);
    EXPECT_EQ(backend->has(kAccount, false), c.legacyAfter);
    EXPECT_EQ(lines(), c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
  }

  // Once migrated, the group item is found directly.
  backend->items.clear();
  backend->put(kAccount, false, "old");
  ASSERT_EQ(KeychainStore::data(kAccount), "old");
  // Drops the calls of the migrating read, so the list below shows that the second read does not
  // look at the legacy key.
  backend->calls.clear();
  EXPECT_EQ(KeychainStore::data(kAccount), "old");
  EXPECT_EQ(backend->calls, (std::vector<ScriptedBackend::Call>{{"read", groupKey()}}));
}

TEST_F(KeychainStoreTest, AGroupReadErrorIsThrown) {
  testing::ScopedEnvironment env(Json{{"QMKeychainAccessGroup", kGroup}});
  // A legacy value is there to fall back on, yet the store must report the group's error and leave
  // that item where it is.
  backend->put(kAccount, false, "old");
  backend->scripted[{"read", true}].push_back(KeychainStatus::interactionNotAllowed);
  try {
    KeychainStore::data(kAccount);
    FAIL() << "expected a keychain error";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.status(), KeychainStatus::interactionNotAllowed);
  }
  EXPECT_TRUE(backend->has(kAccount, false));
}

TEST_F(KeychainStoreTest, AConcurrentFirstStoreIsSettledByAnUpdate) {
  testing::ScopedEnvironment env(Json{{"QMKeychainAccessGroup", kGroup}});
  // Another process adds the item between our update and our add.
  backend->scripted[{"update", true}] = {KeychainStatus::itemNotFound};
  backend->scripted[{"add", true}] = {KeychainStatus::duplicateItem};
  // The item is really present, so the two scripted statuses only make the first update miss it
  // and the add collide with it. The second update finds no script left and replaces "theirs" with
  // "ours".
  backend->put(kAccount, true, "theirs");
  KeychainStore::set("ours", kAccount);
  EXPECT_EQ(backend->items.at({kAccount, true}).data, "ours");
  EXPECT_EQ(backend->calls, (std::vector<ScriptedBackend::Call>{
                                {"update", groupKey()}, {"add", groupKey()}, {"update", groupKey()}}));

  // Any other failure is thrown with its status.
  backend->scripted[{"update", true}] = {KeychainStatus::itemNotFound, KeychainStatus::io};
  // The item exists again at the add, but now the second update fails too. The error must carry
  // that last status, io, and not the duplicateItem before it.
  backend->scripted[{"add", true}] = {KeychainStatus::duplicateItem};
  try {
    KeychainStore::set("ours", kAccount);
    FAIL() << "expected a keychain error";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.status(), KeychainStatus::io);
  }
}

TEST_F(KeychainStoreTest, RemovalIgnoresMissingItemsAndLogsOtherFailures) {
  testing::ScopedEnvironment env(Json{{"QMKeychainAccessGroup", kGroup}});
  log.clear();
  backend->put(kAccount, true, "secret-value");
  backend->put(kAccount, false, "secret-value");
  // With a group configured, one removal has to clear both places, or a later read would bring the
  // legacy item back.
  KeychainStore::remove(kAccount);
  EXPECT_FALSE(backend->has(kAccount, true));
  EXPECT_FALSE(backend->has(kAccount, false));
  EXPECT_TRUE(lines().empty());

  KeychainStore::remove(kAccount);  // both not found: nothing to say
  EXPECT_TRUE(lines().empty());

  backend->put(kAccount, true, "secret-value");
  // Only the group removal fails. The legacy item is missing, which is not logged, so exactly one
  // line is expected, and remove() does not throw.
  backend->scripted[{"remove", true}] = {KeychainStatus::interactionNotAllowed};
  KeychainStore::remove(kAccount);
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(kAccount), std::string::npos);
  EXPECT_NE(logged[0].find("status(-25308)"), std::string::npos);
  // The line may name the account and the status, but the stored secret must not reach the log.
  EXPECT_EQ(logged[0].find("secret-value"), std::string::npos);
}

TEST_F(KeychainStoreTest, ErrorDescriptions) {
  EXPECT_EQ(KeychainError(KeychainStatus::itemNotFound).errorDescription(),
            "Keychain error: The item could not be found in the keychain.");
  EXPECT_STREQ(KeychainError(KeychainStatus::duplicateItem).what(),
               "Keychain error: The item already exists in the keychain.");
  // A status without a text of its own falls back to its number, whereas caseDescription() gives
  // the number even for a known status.
  EXPECT_EQ(KeychainError(-99999).errorDescription(), "Keychain error: OSStatus -99999");
  EXPECT_EQ(KeychainError(-25308).caseDescription(), "status(-25308)");
}

TEST_F(KeychainStoreTest, ValuesAreCompactJsonWithNumericDates) {
  testing::ScopedEnvironment env;
  const CloudAccount account{Uuid::random(), ProviderKind::dropbox, "u1", "a@example.com", "A", Date(12.5)};
  KeychainStore::setValue(account, kAccount);
  const auto stored = backend->items.at({kAccount, false}).data;
  // The date is stored as a plain number with its fraction kept: Date(12.5) becomes 12.5.
  EXPECT_EQ(parseJson(stored).at("addedAt"), 12.5);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(KeychainStore::value<CloudAccount>(kAccount), account);

  // A missing item is an empty result, while an item that cannot be decoded throws. The two stores
  // below cover valid JSON that is no account and text that is not JSON at all.
  EXPECT_EQ(KeychainStore::value<CloudAccount>("missing"), std::nullopt);
  KeychainStore::set("{\"id\":1}", kAccount);
  EXPECT_THROW(KeychainStore::value<CloudAccount>(kAccount), DecodingError);
  KeychainStore::set("not json", kAccount);
  EXPECT_THROW(KeychainStore::value<CloudAccount>(kAccount), DecodingError);
}

TEST(KeychainStoreFileBackendTest, TheDefaultStoreIsOwnerOnlyFilesUnderTheDataFolder) {
  testing::ScopedEnvironment env(Json{{"QMKeychainAccessGroup", kGroup}});
  // The length is passed because the value holds a NUL: without it the string would end at "tok",
  // while all six bytes must survive the trip through the file.
  KeychainStore::set(std::string("tok\0en", 6), kAccount);
  EXPECT_EQ(KeychainStore::data(kAccount), std::string("tok\0en", 6));

  const auto folder = env.root() / "data" / "org.quillmere" / "keychain";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The account starts with "tokens", so this checks that the file name does not show it.
    EXPECT_EQ(entry.path().filename().string().find("tokens"), std::string::npos);
  }
  // Also proves that the loop ran, since an empty folder would pass the checks inside it
  // unnoticed.
  EXPECT_EQ(files, 1);
  KeychainStore::remove(kAccount);
  EXPECT_EQ(KeychainStore::data(kAccount), std::nullopt);
}

}  // namespace
}  // namespace qm
