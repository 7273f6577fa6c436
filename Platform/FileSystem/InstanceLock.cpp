/*
 * Makes the folder, opens the file, tries flock() without waiting and, once the lock is held,
 * writes the process id for a later loser to show. The lock belongs to the open file, not to the
 * path. It therefore lasts as long as the descriptor kept in the returned object, and the system
 * drops it when the process dies.
 */
#include "Platform/FileSystem/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fsk {

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file, const std::string& holder,
                                                  std::string& problem) {
  try {
    qm::createDirectories(file.parent_path());
  } catch (const std::exception& e) {
    problem = "cannot create the folder of the lock file " + file.string() + ": " + e.what();
    return std::nullopt;
  }
  qm::FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    problem = "cannot open the lock file " + file.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      problem = "cannot lock " + file.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    char text[32] = {};
    const ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
    std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    problem = "another " + holder + " is already running for this user" + (pid.empty() ? "" : " (process " + pid + ")");
    return std::nullopt;
  }
  // Emptied only under the lock, so a loser cannot wipe the holder's pid. Without this a shorter
  // pid would leave old digits behind: "98\n" written over "12345\n" gives "98\n45\n".
  if (ftruncate(fd.get(), 0) == 0) {
    const std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
      // The pid is only a hint for the message above; the lock itself holds.
    }
  }
  return InstanceLock(std::move(fd));
}

}  // namespace fsk
