#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/FileIO.h"

namespace fsk {

// An exclusive lock on a file, held for the life of the process, so that two mounts of the same
// user never work on the same upload records. The holder's process id is written into the file.
class InstanceLock {
 public:
  // Takes the lock, creating the file (0600) and its folder (0700) as needed. When another process
  // holds it, or the file cannot be used, returns nothing and sets `problem` to a one-line reason
  // ("another <holder> is already running for this user (process N)").
  static std::optional<InstanceLock> acquire(const std::filesystem::path& file, const std::string& holder,
                                             std::string& problem);

 private:
  explicit InstanceLock(qm::FileDescriptor fd) : fd_(std::move(fd)) {}
  qm::FileDescriptor fd_;
};

}  // namespace fsk
