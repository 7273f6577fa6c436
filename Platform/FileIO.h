#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Small POSIX file helpers. Failures throw std::system_error carrying errno.

// The whole file, or nothing when it does not exist (ENOENT). Any other failure throws: a file that
// cannot be read is never mistaken for an empty one that may then be overwritten.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file);

// How far a replaced file must survive once the call returns.
enum class Durability {
  machineCrash,  // the file and its folder are fsync'd: it survives a power loss
  processCrash,  // no fsync: the kernel holds it, so only a crash of the whole machine can lose it
};

// Replaces `file` whole and atomically: a new temporary file in the same folder (its name ends in
// neither ".json" nor ".data"), written, fsync'd, renamed over the target, and the folder fsync'd
// (without the two fsyncs for Durability::processCrash). Creates the file with `mode`; never follows
// a symlink at the temporary name.
void writeFileAtomically(const std::filesystem::path& file, std::string_view contents, unsigned mode = 0600,
                         Durability durability = Durability::machineCrash);

// The first half of writeFileAtomically: a new temporary file beside `file` (its name ends in neither
// ".json" nor ".data") holding `contents`, not fsync'd, for the caller to rename over `file` or
// delete. Returns its path.
std::filesystem::path writeTemporaryFile(const std::filesystem::path& file, std::string_view contents,
                                         unsigned mode = 0600);

// How publishFile treats a file that already has the target's name.
enum class PublishMode {
  replace,     // the new file takes the name over, atomically
  createOnly,  // the existing file stays; publishFile returns false
};

// Puts a finished temporary file (readable by its owner) in place: its data is synced, it is moved to `target` (in the same
// folder or at least on the same file system), and the target's folder is synced so the new name
// survives a power loss. False only when `mode` is createOnly and `target` (a dangling symlink
// included) exists. Other failures throw. The temporary name never outlives the call.
bool publishFile(const std::filesystem::path& temp, const std::filesystem::path& target, PublishMode mode);

// Creates the folder and any missing parents with `mode` (0700 by default). Existing folders, also
// ones reached through a symlink, are left as they are. Throws when a component exists and is not a
// folder.
void createDirectories(const std::filesystem::path& folder, unsigned mode = 0700);

// Moves `from` to `to` unless something (a dangling symlink included) has that name: true when moved,
// false when the name is taken. Uses renameat2(RENAME_NOREPLACE); on a file system that refuses rename
// flags (EINVAL: some NFS and FUSE file systems) it falls back to linkNoReplace. Other failures throw.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// The fallback: link() then unlink() of `from`. Neither step ever replaces anything; between them the
// file has both names for a moment. False when `to` is taken. Other failures throw.
bool linkNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// lstat-based: a dangling symlink exists.
bool pathExists(const std::filesystem::path& path);

// A name that may be used as one path component: not empty, not "." or "..", no "/" and no NUL.
bool isSafePathComponent(std::string_view name);

// An owned file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` at the current position (retrying short writes and EINTR).
void writeAll(int fd, std::string_view data);

// Hands the file's bytes to `piece`, in order, a piece at a time, so that a large file is never held
// whole; false when it cannot be opened or read.
bool readInPieces(const std::filesystem::path& file, const std::function<void(std::string_view)>& piece);

}  // namespace qm
