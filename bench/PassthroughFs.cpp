// The mount benchmark's reference file system: a minimal read-only passthrough over one local folder,
// written over libfuse's high-level interface the way any small FUSE daemon is. It keeps the kernel's
// page cache across opens (kernel_cache), as the volume does for unchanged files, so that both pay the
// same kernel costs and differ only in how their bytes are found.
//
// Usage: qm_passthrough_fs FOLDER MOUNTPOINT [libfuse options: -f, -o OPTION...]

#define FUSE_USE_VERSION 314

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string rootFolder;

std::string under(const char* path) { return rootFolder + path; }

void* init(fuse_conn_info*, fuse_config* config) {
  config->kernel_cache = 1;
  config->use_ino = 1;
  return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  return ::lstat(under(path).c_str(), st) == 0 ? 0 : -errno;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(under(path).c_str());
  if (!dir) return -errno;
  while (const dirent* entry = ::readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
  ::closedir(dir);
  return 0;
}

int open(const char* path, fuse_file_info* info) {
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  const int fd = ::open(under(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  info->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  const ssize_t got = ::pread(static_cast<int>(info->fh), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int release(const char*, fuse_file_info* info) {
  ::close(static_cast<int>(info->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qm_passthrough_fs FOLDER MOUNTPOINT [-f] [-o OPTION]...\n";
    return 2;
  }
  char resolved[PATH_MAX];
  if (!::realpath(argv[1], resolved)) {
    std::cerr << "qm_passthrough_fs: no folder " << argv[1] << "\n";
    return 2;
  }
  rootFolder = resolved;
  fuse_operations operations{};
  operations.init = init;
  operations.getattr = getattr;
  operations.readdir = readdir;
  operations.open = open;
  operations.read = read;
  operations.release = release;
  std::vector<char*> arguments{argv[0]};
  for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
  return fuse_main(static_cast<int>(arguments.size()), arguments.data(), &operations, nullptr);
}
