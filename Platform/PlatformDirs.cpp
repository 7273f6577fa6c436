/*
 * Works out the user's base folders from the environment, with fallbacks for all but the runtime
 * folder. Each lookup first asks for the test root, then an environment variable, then a default,
 * and nothing is cached, so a changed root or variable affects the next call. No folder is created
 * or checked for existence.
 */
#include "Platform/PlatformDirs.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>
#include <pwd.h>
#include <unistd.h>

#include "Platform/Mutex.h"

namespace qm {
namespace {

// The folder tests put in place of the user's folders (empty: none).
struct TestRoot {
  Mutex mutex;
  std::filesystem::path root QM_GUARDED_BY(mutex);
};

TestRoot& testRoot() {
  static TestRoot testRoot;
  return testRoot;
}

// Returns a copy, so the caller can use the path after the lock is released.
std::optional<std::filesystem::path> rootOverride() {
  auto& test = testRoot();
  MutexLock lock(test.mutex);
  if (test.root.empty()) return std::nullopt;
  return test.root;
}

// Unset, empty and relative values all count as absent, as the XDG rules ask: XDG_CACHE_HOME=cache
// is ignored and cacheHome falls back to ".cache" in the home folder.
std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// The user's home folder from the password database, through the re-entrant call: getpwuid shares
// one static record between threads.
std::optional<std::filesystem::path> passwordDatabaseHome() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
    // ERANGE means the record did not fit. Starting at 16384 bytes, six doublings reach 1048576,
    // where growth stops and the error is treated as no answer.
    if (error == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives no error but a null `found`, so both are tested.
    if (error != 0 || found == nullptr || record.pw_dir == nullptr) return std::nullopt;
    // pw_dir points into `buffer`, so the path must copy it before the function returns.
    return std::filesystem::path(record.pw_dir);
  }
}

}  // namespace

void PlatformDirs::setRootForTesting(const std::filesystem::path& root) {
  auto& test = testRoot();
  MutexLock lock(test.mutex);
  // An empty path removes the override.
  test.root = root;
}

std::filesystem::path PlatformDirs::homeDirectory() {
  if (auto root = rootOverride()) return *root / "home";
  if (auto home = absoluteEnv("HOME")) return *home;
  if (auto home = passwordDatabaseHome()) return *home;
  // Last resort, so callers get an absolute path even without HOME or a password entry.
  return "/";
}

std::filesystem::path PlatformDirs::dataHome() {
  if (auto root = rootOverride()) return *root / "data";
  if (auto dir = absoluteEnv("XDG_DATA_HOME")) return *dir;
  return homeDirectory() / ".local" / "share";
}

std::filesystem::path PlatformDirs::cacheHome() {
  if (auto root = rootOverride()) return *root / "cache";
  if (auto dir = absoluteEnv("XDG_CACHE_HOME")) return *dir;
  return homeDirectory() / ".cache";
}

std::optional<std::filesystem::path> PlatformDirs::runtimeDir() {
  if (auto root = rootOverride()) return *root / "runtime";
  // Has no default, so callers must handle nullopt.
  return absoluteEnv("XDG_RUNTIME_DIR");
}

std::filesystem::path PlatformDirs::tempDirectory() {
  if (auto root = rootOverride()) return *root / "tmp";
  if (auto dir = absoluteEnv("TMPDIR")) return *dir;
  return "/tmp";
}

}  // namespace qm
