#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>

namespace qm::fs {

// The file calls of staging files, behind one seam so that tests can make any of them fail with
// ENOSPC or EIO. Each returns what its POSIX namesake returns and leaves errno set on failure.
class PosixIo {
 public:
  virtual ~PosixIo() = default;

  // A new data file: O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC|O_NOFOLLOW, mode 0600. A name that is taken
  // (also by a planted symlink) fails with EEXIST.
  virtual int createExclusive(const std::filesystem::path& path);
  // An existing data file: O_RDWR|O_CLOEXEC|O_NOFOLLOW.
  virtual int openExisting(const std::filesystem::path& path);
  virtual ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset);
  virtual int ftruncate(int fd, off_t length);
  virtual int fsync(int fd);
  virtual int close(int fd);

  static std::shared_ptr<PosixIo> real();
};

// Throws std::system_error (generic category) for `error`, EIO when it is 0.
[[noreturn]] void throwPosixError(int error, const char* what);

}  // namespace qm::fs
