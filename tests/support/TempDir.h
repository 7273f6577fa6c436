#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace qm::testing {

// A fresh folder for one test, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Points PlatformDirs below a fresh TempDir and injects an info dictionary for the scope's lifetime.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const nlohmann::json& info = nlohmann::json::object());
  ~ScopedEnvironment();
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace qm::testing
