#include "QuillmereFS/WriteBack/PosixIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace qm::fs {

int PosixIo::createExclusive(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int PosixIo::openExisting(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
}

ssize_t PosixIo::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ::pread(fd, buffer, count, offset);
}

ssize_t PosixIo::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  return ::pwrite(fd, buffer, count, offset);
}

int PosixIo::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int PosixIo::fsync(int fd) { return ::fsync(fd); }

int PosixIo::close(int fd) { return ::close(fd); }

std::shared_ptr<PosixIo> PosixIo::real() {
  static const auto io = std::make_shared<PosixIo>();
  return io;
}

void throwPosixError(int error, const char* what) {
  throw std::system_error(error == 0 ? EIO : error, std::generic_category(), what);
}

}  // namespace qm::fs
