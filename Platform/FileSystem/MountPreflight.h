#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fsk {

// Checks made before mounting, each answering a one-line reason the mount cannot be made (nothing
// when it can).
struct MountPreflight {
  // The FUSE device is missing.
  static std::optional<std::string> fuseDeviceProblem(const std::filesystem::path& device = "/dev/fuse");
  // The mount point is missing, not a folder, already a mount point (or a dead one), or not empty.
  static std::optional<std::string> mountPointProblem(const std::filesystem::path& mountPoint);
};

}  // namespace fsk
