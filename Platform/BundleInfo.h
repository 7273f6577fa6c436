#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Json.h"

namespace qm {

// The bundle's info dictionary: the program's settings (client IDs, service endpoints, the secret
// backend), a JSON object installed beside each program as "<program>.info.json", or named by nothing
// else. Tests inject the dictionary.
class BundleInfo {
 public:
  // The dictionary of the running program; empty when the file is missing or unreadable.
  static Json main();
  // Replaces the main dictionary (tests, and programs that load theirs from elsewhere).
  static void setMain(Json dictionary);
  // Forgets the dictionary so the next main() reads the installed file again.
  static void reset();

  // The value of `key` when it is a string; nothing otherwise.
  static std::optional<std::string> string(const std::string& key);

  static Json load(const std::filesystem::path& file);
};

}  // namespace qm
