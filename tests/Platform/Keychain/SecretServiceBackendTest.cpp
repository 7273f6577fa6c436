/*
 * Runs the Secret Service backend against a real keyring daemon, without touching the user's own
 * keyring. The one test has two roles: started normally, it builds a private environment and
 * spawns its own executable inside a new D-Bus session; the copy finds a marker variable in its
 * environment and performs the actual checks. The copy reports back through its exit status, and
 * its output goes to a log file that the outer run quotes on failure.
 */
#include "Platform/Keychain/SecretServiceBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <libsecret/secret.h>
#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "Platform/Keychain/KeychainStatus.h"
#include "Platform/Uuid.h"
#include "tests/support/TempDir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qm {
namespace {

// Set in the copy of this test that runs inside its own D-Bus session with a keyring daemon.
constexpr const char* kInsideSession = "QM_SECRET_SERVICE_SESSION";
// Has to match the suite and test name of the TEST below. It becomes the filter of the spawned
// copy, and a filter that matches nothing runs no checks and by default still exits with 0.
constexpr const char* kTestName = "SecretServiceBackendTest.AgainstARealKeyringDaemon";

const SecretItemKey kGroupKey{"org.quillmere.Quillmere", "tokens.A", "TEAM.org.quillmere.shared"};
const SecretItemKey kLegacyKey{"org.quillmere.Quillmere", "tokens.A", std::nullopt};
const SecretItemAttributes kAttributes{"Quillmere (tokens.A)", SecretAccessibility::afterFirstUnlock};

// The default collection, once the daemon that was just started has it unlocked.
SecretCollection* waitForDefaultCollection(SecretService* service) {
  // Up to 100 tries with pauses of 50 ms, so about five seconds before giving up with null.
  for (int attempt = 0; attempt < 100; ++attempt) {
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    // The reference passes to the caller, who must release it. A collection that is still locked
    // is released before the next try fetches it anew.
    if (collection != nullptr && !secret_collection_get_locked(collection)) return collection;
    if (collection != nullptr) g_object_unref(collection);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// Searches by account alone and takes the first hit, so it is only meaningful while a single item
// of that account exists. Without a hit the label is empty.
std::string labelOf(SecretService* service, const SecretItemKey& key) {
  // The table has no free functions and merely borrows the strings, which outlive the blocking
  // search.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(key.account.c_str()));
  GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(attributes);
  std::string label;
  if (items != nullptr) {
    // The getter returns a fresh copy, which has to be freed here.
    gchar* text = secret_item_get_label(static_cast<SecretItem*>(items->data));
    label = text;
    g_free(text);
  }
  g_list_free_full(items, g_object_unref);
  return label;
}

// Returns void because the ASSERT macros leave the function with a plain return. They end only
// this function, which suits the caller, as it returns right afterwards.
void checkInsideSession() {
  GError* error = nullptr;
  // A connection of the test's own, used beside the backend to wait for the collection, read
  // labels and lock the keyring.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error != nullptr ? error->message : "");
  SecretCollection* collection = waitForDefaultCollection(service);
  ASSERT_NE(collection, nullptr) << "the keyring daemon did not unlock its default collection";

  SecretServiceBackend backend("org.quillmere.Keychain");
  // Seven characters of JSON, a NUL and 0xff make the nine bytes; the secret must come back whole,
  // not cut at the NUL.
  const std::string bytes("{\"a\":1}\0\xff", 9);
  EXPECT_EQ(backend.read(kGroupKey).status, KeychainStatus::itemNotFound);
  EXPECT_EQ(backend.update(kGroupKey, "x"), KeychainStatus::itemNotFound);
  EXPECT_EQ(backend.remove(kGroupKey), KeychainStatus::itemNotFound);

  EXPECT_EQ(backend.add(kGroupKey, bytes, kAttributes), KeychainStatus::success);
  EXPECT_EQ(backend.add(kGroupKey, "other", kAttributes), KeychainStatus::duplicateItem);
  EXPECT_EQ(backend.read(kGroupKey).data, bytes);
  // Has to come before the legacy item is added, since labelOf could then find either of the two.
  EXPECT_EQ(labelOf(service, kGroupKey), kAttributes.label);

  // The legacy item of the same account is a separate item.
  EXPECT_EQ(backend.read(kLegacyKey).status, KeychainStatus::itemNotFound);
  EXPECT_EQ(backend.add(kLegacyKey, "old", kAttributes), KeychainStatus::success);
  EXPECT_EQ(backend.read(kLegacyKey).data, "old");
  EXPECT_EQ(backend.read(kGroupKey).data, bytes);

  EXPECT_EQ(backend.update(kGroupKey, "newer"), KeychainStatus::success);
  EXPECT_EQ(backend.read(kGroupKey).data, "newer");
  EXPECT_EQ(backend.read(kLegacyKey).data, "old");
  EXPECT_EQ(backend.remove(kLegacyKey), KeychainStatus::success);
  EXPECT_EQ(backend.read(kLegacyKey).status, KeychainStatus::itemNotFound);

  // A locked keyring is never unlocked by asking: every call answers "interaction not allowed".
  GList* objects = g_list_append(nullptr, collection);
  // The call returns how many objects it locked, so 0 would mean the checks below run against an
  // open keyring.
  ASSERT_GT(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 0)
      << (error != nullptr ? error->message : "");
  // Frees the list only; the collection in it is released at the end.
  g_list_free(objects);
  EXPECT_EQ(backend.read(kGroupKey).status, KeychainStatus::interactionNotAllowed);
  EXPECT_EQ(backend.update(kGroupKey, "x"), KeychainStatus::interactionNotAllowed);
  // The legacy item was removed above, so this add is turned down because of the lock and not as a
  // duplicate.
  EXPECT_EQ(backend.add(kLegacyKey, "x", kAttributes), KeychainStatus::interactionNotAllowed);
  EXPECT_EQ(backend.remove(kGroupKey), KeychainStatus::interactionNotAllowed);

  g_object_unref(collection);
  g_object_unref(service);
}

std::string selfExecutable() {
  std::error_code ec;
  // With the error code passed in, a failed lookup gives an empty path instead of an exception.
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// The environment of the session: this one, with home, data and runtime folders of its own so the
// daemon's keyring lives in the test's folder.
std::vector<std::string> sessionEnvironment(const testing::TempDir& dir, const std::string& password) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // The old entries are dropped, not just followed by new ones: with two entries of one name, a
    // lookup would usually find the first. Without the display variables the session has no screen
    // to show a prompt on.
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
        entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    out.push_back(entry);
  }
  // The runtime folder must be accessible to its owner alone, as the XDG rules demand; the others
  // get the same mode.
  for (const char* sub : {"home", "data", "config", "cache", "runtime"}) createDirectories(dir / sub, 0700);
  out.push_back("HOME=" + (dir / "home").string());
  out.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  out.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  out.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  out.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
  // This marker sends the copy into checkInsideSession; without it the copy would spawn yet
  // another session.
  out.push_back(std::string(kInsideSession) + "=1");
  out.push_back("QM_KEYRING_PASSWORD=" + password);
  return out;
}

// Runs a copy of this test inside `dbus-run-session` with a gnome-keyring daemon unlocked from a
// throwaway password. Needs no display and works as root.
TEST(SecretServiceBackendTest, AgainstARealKeyringDaemon) {
  if (std::getenv(kInsideSession) != nullptr) {
    checkInsideSession();
    return;
  }
  testing::TempDir dir;
  // printf %s adds no newline, which could otherwise count as part of the password. Exit status 90
  // marks a daemon that did not start. exec replaces the shell, so the exit status of the test
  // copy becomes that of the script.
  const std::string script =
      "printf %s \"$QM_KEYRING_PASSWORD\" | gnome-keyring-daemon --daemonize --unlock --components=secrets "
      ">/dev/null || exit 90; exec \"$0\" --gtest_filter=\"$1\"";
  // What follows the script text becomes its $0 and $1, here the executable and the test name, so
  // neither needs quoting inside the script.
  std::vector<std::string> args = {"dbus-run-session", "--", "/bin/sh", "-c", script, selfExecutable(), kTestName};
  std::vector<std::string> env = sessionEnvironment(dir, Uuid::random().uuidString());
  std::vector<char*> argv;
  // argv and envp point into the strings of args and env, so those two vectors must stay unchanged
  // until the spawn. Both arrays need the closing null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto logFile = dir / "session.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they are added: standard output must already be the log file when
  // standard error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "dbus-run-session", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is made from that value and not
  // from errno.
  ASSERT_EQ(spawned, 0) << "dbus-run-session could not be started: " << std::strerror(spawned);

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  // With WNOHANG, waitpid answers 0 while the child is still running, so 0 after the loop means
  // the 60 seconds ran out. That leaves ample room for the copy's own five-second wait for the
  // keyring.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is killed and then waited for, so it does not stay behind as a zombie, before the
  // log is read for the message.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the keyring session did not finish in time\n" << readFileIfExists(logFile).value_or("");
  }
  // dbus-run-session passes on the exit status of the command it ran, so failed checks in the copy
  // arrive here as a non-zero status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the keyring session failed (status " << status << ")\n"
      << readFileIfExists(logFile).value_or("");
}

}  // namespace
}  // namespace qm
