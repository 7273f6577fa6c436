/*
 * Exercises the secret store that keeps its items as files in one folder, checking both the
 * statuses it returns and what it leaves on disk. Each test gives a backend a folder inside its
 * own TempDir, then goes through add, read, update and remove, and where needed looks at the
 * folder directly or damages a file in it. The keys and attributes are shared constants, so the
 * tests differ only in the state of the folder.
 */
#include "Platform/Keychain/FileSecretBackend.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "Platform/Json.h"
#include "Platform/Keychain/KeychainStatus.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

// The account contains "/../" on purpose: used raw in a path it would lead out of the folder. This
// key and the legacy one differ only in the access group.
const SecretItemKey kGroupKey{"org.quillmere.Quillmere", "tokens.A/../b", "TEAM.org.quillmere.shared"};
const SecretItemKey kLegacyKey{"org.quillmere.Quillmere", "tokens.A/../b", std::nullopt};
const SecretItemAttributes kAttributes{"Quillmere (tokens.A/../b)", SecretAccessibility::afterFirstUnlock};

// Uses lstat so that a symbolic link would be judged itself, not its target. The mask drops the
// file type and leaves the permission bits.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The order of the paths is unspecified, so callers rely on it only where a single entry is
// expected.
std::vector<std::filesystem::path> entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

TEST(FileSecretBackendTest, KeepsTheKeychainStatuses) {
  testing::TempDir dir;
  FileSecretBackend backend(dir / "keychain");
  // The length is given because of the embedded NUL. With 0xff, which is not valid UTF-8, it shows
  // that secrets are kept byte for byte.
  const std::string bytes("a\0b\xff", 4);

  EXPECT_EQ(backend.read(kGroupKey).status, KeychainStatus::itemNotFound);
  // Update does not create a missing item; add is the call that does.
  EXPECT_EQ(backend.update(kGroupKey, "x"), KeychainStatus::itemNotFound);
  EXPECT_EQ(backend.remove(kGroupKey), KeychainStatus::itemNotFound);

  EXPECT_EQ(backend.add(kGroupKey, bytes, kAttributes), KeychainStatus::success);
  EXPECT_EQ(backend.add(kGroupKey, "other", kAttributes), KeychainStatus::duplicateItem);
  const auto read = backend.read(kGroupKey);
  EXPECT_EQ(read.status, KeychainStatus::success);
  // Still the first value: the refused second add must not have overwritten it.
  EXPECT_EQ(read.data, bytes);
  // The group item and the legacy item of one account are different items.
  EXPECT_EQ(backend.read(kLegacyKey).status, KeychainStatus::itemNotFound);

  EXPECT_EQ(backend.update(kGroupKey, "newer"), KeychainStatus::success);
  EXPECT_EQ(backend.read(kGroupKey).data, "newer");
  EXPECT_EQ(backend.remove(kGroupKey), KeychainStatus::success);
  EXPECT_EQ(backend.read(kGroupKey).status, KeychainStatus::itemNotFound);
}

TEST(FileSecretBackendTest, FilesAreOwnerOnlyWithEncodedNamesAndUpdatesKeepTheLabel) {
  testing::TempDir dir;
  const auto folder = dir / "keychain";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);  // too open: tightened on use
  FileSecretBackend backend(folder);
  ASSERT_EQ(backend.add(kGroupKey, "one", kAttributes), KeychainStatus::success);
  ASSERT_EQ(backend.update(kGroupKey, "two"), KeychainStatus::success);

  EXPECT_EQ(modeOf(folder), 0700u);
  const auto files = entries(folder);
  ASSERT_EQ(files.size(), 1u);  // no temporary left behind
  EXPECT_EQ(modeOf(files[0]), 0600u);
  const auto name = files[0].filename().string();
  // Neither "/" nor "." is among these characters, so the account's path parts cannot survive in
  // the file name.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdefgl-"), std::string::npos) << name;

  const Json stored = parseJson(*readFileIfExists(files[0]));
  // Update was given only the new secret, so the label and the other attributes must have been
  // carried over from the stored item.
  EXPECT_EQ(stored.at("label"), kAttributes.label);
  EXPECT_EQ(stored.at("accessibility"), "afterFirstUnlock");
  EXPECT_EQ(stored.at("accessGroup"), *kGroupKey.accessGroup);
}

TEST(FileSecretBackendTest, FailuresAreStatusesNotExceptions) {
  testing::TempDir dir;
  // The folder's place is taken by a file.
  writeFileAtomically(dir / "blocked", "x");
  FileSecretBackend blocked(dir / "blocked");
  EXPECT_EQ(blocked.read(kGroupKey).status, KeychainStatus::notAvailable);
  EXPECT_EQ(blocked.add(kGroupKey, "x", kAttributes), KeychainStatus::notAvailable);

  // A name too long for the file system.
  FileSecretBackend backend(dir / "keychain");
  // 200 characters alone would fit the usual limit of 255 bytes for a file name; the encoded name
  // is what goes over it.
  const SecretItemKey longKey{"s", std::string(200, 'a'), std::nullopt};
  EXPECT_EQ(backend.add(longKey, "x", kAttributes), KeychainStatus::param);

  // An item file that cannot be read, and one that holds something else.
  ASSERT_EQ(backend.add(kLegacyKey, "x", kAttributes), KeychainStatus::success);
  // The refused add above must have left no file, or the first entry might not be this item.
  const auto item = entries(dir / "keychain").at(0);
  std::filesystem::remove(item);
  // A directory in the item's place makes reading fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directory(item);
  EXPECT_EQ(backend.read(kLegacyKey).status, KeychainStatus::io);
  std::filesystem::remove(item);
  // Well-formed JSON that lacks the rest of an item: the status is decode, unlike the read failure
  // above.
  writeFileAtomically(item, "{\"service\":\"s\"}");
  EXPECT_EQ(backend.read(kLegacyKey).status, KeychainStatus::decode);
}

TEST(FileSecretBackendTest, ConcurrentAddsCreateOneItem) {
  testing::TempDir dir;
  FileSecretBackend backend(dir / "keychain");
  std::atomic<int> created{0};
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      const auto status = backend.add(kGroupKey, "value-" + std::to_string(i), kAttributes);
      if (status == KeychainStatus::success) ++created;
      if (status == KeychainStatus::duplicateItem) ++duplicates;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  // 1 + 7 accounts for all eight threads, so a thread that got some other status would show up
  // here.
  EXPECT_EQ(duplicates.load(), 7);
  EXPECT_EQ(entries(dir / "keychain").size(), 1u);
}

}  // namespace
}  // namespace qm
