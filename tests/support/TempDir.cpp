#include "tests/support/TempDir.h"

#include <cstdlib>
#include <stdexcept>

#include "Platform/BundleInfo.h"
#include "Platform/PlatformDirs.h"

namespace qm::testing {

TempDir::TempDir() {
  const char* base = std::getenv("QM_TEST_TMP");
  std::filesystem::path parent = base != nullptr && base[0] == '/' ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(parent);
  std::string pattern = (parent / "qmtest-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnvironment::ScopedEnvironment(const nlohmann::json& info) {
  PlatformDirs::setRootForTesting(dir_.path());
  BundleInfo::setMain(info);
}

ScopedEnvironment::~ScopedEnvironment() {
  PlatformDirs::setRootForTesting({});
  BundleInfo::reset();
}

}  // namespace qm::testing
