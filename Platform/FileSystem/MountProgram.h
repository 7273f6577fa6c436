#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/FileSystem/UnaryFileSystem.h"

namespace fsk {

// A program that mounts one file system's volume with FUSE (see MountArguments for its command
// line): probe, load and mount, serve until unmounted (fusermount3 -u, umount, SIGINT, SIGTERM,
// SIGHUP), then flush the volume, however long that takes, before exiting.
//
// Without -f the program detaches once the mount is made; the terminal still gets any error that
// stops the mount, and the logs go to `logFile`.
struct MountProgram {
  std::string name;
  std::string version;
  std::function<std::shared_ptr<UnaryFileSystem>()> makeFileSystem;
  // A one-line reason not to mount (checked before detaching), or nothing.
  std::function<std::optional<std::string>()> preflight;
  // Held while mounted, so that two processes of the user never serve at once.
  std::filesystem::path lockFile;
  std::filesystem::path logFile;
  std::filesystem::path fuseDevice = "/dev/fuse";

  // Returns the exit status: 0, 1 for a failure (one line on `err`), 2 for a bad command line.
  int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) const;
};

}  // namespace fsk
