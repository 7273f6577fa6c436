#pragma once

#include <filesystem>
#include <optional>

namespace qm {

// The XDG base directories. Tests point every one of them below a temporary root.
class PlatformDirs {
 public:
  // $XDG_DATA_HOME, else ~/.local/share.
  static std::filesystem::path dataHome();
  // $XDG_CACHE_HOME, else ~/.cache.
  static std::filesystem::path cacheHome();
  // $XDG_RUNTIME_DIR when set and absolute; nothing otherwise.
  static std::optional<std::filesystem::path> runtimeDir();
  static std::filesystem::path homeDirectory();
  static std::filesystem::path tempDirectory();

  // With a root set, dataHome is <root>/data, cacheHome <root>/cache, runtimeDir <root>/runtime,
  // homeDirectory <root>/home and tempDirectory <root>/tmp. An empty path restores the real folders.
  static void setRootForTesting(const std::filesystem::path& root);
};

}  // namespace qm
