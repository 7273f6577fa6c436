/*
 * Wraps POSIX calls for reading, writing and moving files, with errors reported mostly as
 * exceptions that carry errno. An atomic write goes first to a temporary file in the target's
 * folder, then is renamed over the target, so readers see either the old contents or the new. For
 * machine-crash durability publishFile also syncs the data before the move and the folder after
 * it. The no-replace moves let the kernel decide whether a name is taken, which leaves no gap
 * between check and move.
 */
#include "Platform/FileIO.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <openssl/rand.h>

namespace qm {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Six bytes give twelve hex digits.
std::string randomSuffix() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Uniqueness, not secrecy, is what matters here; O_EXCL catches any collision.
    for (auto& b : bytes) b = static_cast<unsigned char>(::random());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

void FileDescriptor::reset(int fd) {
  // Closes the descriptor held so far, so passing the one already held would leave a closed number
  // behind.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write");
    }
    // write() may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> readFileIfExists(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno("open " + file.filename().string());
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read " + file.filename().string());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool readInPieces(const std::filesystem::path& file, const std::function<void(std::string_view)>& piece) {
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal can interrupt a read before any byte arrives, so it is tried again. Other errors
    // return false, possibly after some pieces were delivered, so the caller must then discard
    // what it built from them.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

std::filesystem::path writeTemporaryFile(const std::filesystem::path& file, std::string_view contents, unsigned mode) {
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  // The same folder means the same file system, which rename() needs. For "a.json" the name is
  // ".a.json.", twelve hex digits and ".tmp".
  const auto temp = folder / ("." + file.filename().string() + "." + randomSuffix() + ".tmp");
  // O_EXCL makes an existing name an error rather than opening it. The process umask can still
  // clear bits of `mode`.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) throwErrno("create " + temp.filename().string());
  try {
    writeAll(fd.get(), contents);
  } catch (...) {
    fd.reset();
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view contents, unsigned mode,
                         Durability durability) {
  const auto temp = writeTemporaryFile(file, contents, mode);
  if (durability == Durability::machineCrash) {
    // publishFile removes the temporary file itself when it fails, so no cleanup is needed here.
    publishFile(temp, file, PublishMode::replace);
    return;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    // Saved first because unlink() can overwrite errno.
    const int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "rename " + file.filename().string());
  }
}

bool publishFile(const std::filesystem::path& temp, const std::filesystem::path& target, PublishMode mode) {
  bool moved = false;
  try {
    FileDescriptor file(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The data must reach the disk before the name moves; otherwise a power loss could leave the
    // target's name on incomplete contents. fsync works on the file, so a fresh read-only
    // descriptor serves for data written through another.
    if (!file.valid() || ::fsync(file.get()) != 0) throwErrno("fsync " + temp.filename().string());
    if (mode == PublishMode::replace) {
      if (::rename(temp.c_str(), target.c_str()) != 0) throwErrno("rename " + target.filename().string());
      moved = true;
    } else {
      moved = renameNoReplace(temp, target);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (!moved) {
    ::unlink(temp.c_str());
    return false;
  }
  // The move lives in the folder: without syncing it, a power loss can bring back the old file (or
  // none) even though the caller was told the new one is saved.
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here throws after the move, so the target already has the new contents although the
  // call reports an error.
  if (!dir.valid() || ::fsync(dir.get()) != 0) throwErrno("fsync folder of " + target.filename().string());
  return true;
}

void createDirectories(const std::filesystem::path& folder, unsigned mode) {
  if (folder.empty()) return;
  struct stat st {};
  // stat, not lstat: a data folder that the user made a symlink to another disk is still a folder.
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), "not a folder");
    return;
  }
  // Parents come first. The comparison stops the recursion at "/", which is its own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) createDirectories(folder.parent_path(), mode);
  // EEXIST is accepted because another process may have made the folder since the stat. It also
  // covers a trailing slash: for "a/b/" the parent "a/b" was just created by the recursion.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) throwErrno("mkdir " + folder.filename().string());
}

bool pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isSafePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno == EINVAL) return linkNoReplace(from, to);
  throw std::system_error(errno, std::generic_category(), "cannot move the file into place");
}

bool linkNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // link() fails with EEXIST when the name is taken, which gives the no-replace rule without
  // rename flags.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "cannot move the file into place");
  }
  // ENOENT means the old name is already gone, which is the result wanted. On other errors the
  // file keeps both names.
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot remove the file's old name");
  }
  return true;
}

}  // namespace qm
