#include "Platform/PlatformDirs.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace qm {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path& testRoot() {
  static std::filesystem::path root;
  return root;
}

std::optional<std::filesystem::path> rootOverride() {
  std::lock_guard lock(mutex());
  if (testRoot().empty()) return std::nullopt;
  return testRoot();
}

std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

void PlatformDirs::setRootForTesting(const std::filesystem::path& root) {
  std::lock_guard lock(mutex());
  testRoot() = root;
}

std::filesystem::path PlatformDirs::homeDirectory() {
  if (auto root = rootOverride()) return *root / "home";
  if (auto home = absoluteEnv("HOME")) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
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
  return absoluteEnv("XDG_RUNTIME_DIR");
}

std::filesystem::path PlatformDirs::tempDirectory() {
  if (auto root = rootOverride()) return *root / "tmp";
  if (auto dir = absoluteEnv("TMPDIR")) return *dir;
  return "/tmp";
}

}  // namespace qm
