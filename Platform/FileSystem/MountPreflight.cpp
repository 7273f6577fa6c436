/*
 * Examines the FUSE device and the mount point with stat() and a directory read, changing nothing,
 * and returns the first reason found against mounting. The mount point checks build on each other:
 * it must exist, be a folder, not be a mount already, and only then is it opened to see whether it
 * is empty.
 */
#include "Platform/FileSystem/MountPreflight.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fsk {

std::optional<std::string> MountPreflight::fuseDeviceProblem(const std::filesystem::path& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return std::nullopt;
  return "no FUSE device (" + device.string() + "): install fuse3 and load the fuse kernel module (modprobe fuse)";
}

std::optional<std::string> MountPreflight::mountPointProblem(const std::filesystem::path& mountPoint) {
  const std::string shown = mountPoint.string();
  struct stat st {};
  if (stat(mountPoint.c_str(), &st) != 0) {
    // Saved at once, as building the strings below may change errno.
    const int error = errno;
    if (error == ENOENT) return "the mount point " + shown + " does not exist";
    if (error == ENOTCONN) {
      return "the mount point " + shown + " is a mount whose program has ended; unmount it with: fusermount3 -u " + shown;
    }
    return "cannot use the mount point " + shown + ": " + std::strerror(error);
  }
  if (!S_ISDIR(st.st_mode)) return "the mount point " + shown + " is not a folder";

  struct stat parent {};
  const std::filesystem::path up = mountPoint / "..";
  if (stat(up.c_str(), &parent) != 0) return "cannot use the mount point " + shown + ": " + std::strerror(errno);
  // A folder on another device than its parent is the root of a mount. The same inode on the same
  // device means the folder is its own parent, as "/" is.
  if (parent.st_dev != st.st_dev || parent.st_ino == st.st_ino) {
    return "the mount point " + shown + " is busy: something is already mounted there";
  }

  DIR* dir = opendir(mountPoint.c_str());
  if (!dir) return "cannot read the mount point " + shown + ": " + std::strerror(errno);
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    // One name besides "." and ".." settles it, so a large folder is not read to its end.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  if (!empty) return "the mount point " + shown + " is not empty";
  return std::nullopt;
}

}  // namespace fsk
