/*
 * Keeps one manager for each domain identifier in a process-wide map behind a mutex, and makes a
 * manager's private temporary folder on request. Lookups hand out shared pointers, so a manager
 * that is removed or replaced lives on while a caller still holds it.
 */
#include "Platform/FileProvider/Manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qm::fp {

namespace {

void makePrivateFolder(const std::filesystem::path& path) {
  // Creating first and inspecting only on EEXIST lets two simultaneous callers both succeed.
  if (::mkdir(path.c_str(), 0700) == 0) return;
  const int error = errno;
  if (error != EEXIST) throw std::system_error(error, std::generic_category(), "cannot create " + path.string());
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the S_ISDIR test even when it points to
  // a folder.
  if (::lstat(path.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot inspect " + path.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::system_error(ENOTDIR, std::generic_category(), "not a folder of ours: " + path.string());
  // An existing folder of mode 0755 gives 0755 & 077 = 055 and is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot restrict " + path.string());
}

}  // namespace

std::filesystem::path Manager::temporaryDirectoryURL() const {
  std::error_code error;
  std::filesystem::create_directories(storage_, error);
  if (error) throw std::system_error(error, "cannot create " + storage_.string());
  const auto folder = storage_ / "tmp";
  makePrivateFolder(folder);
  return folder;
}

Mutex ManagerRegistry::mutex_;
std::map<std::string, std::shared_ptr<Manager>> ManagerRegistry::managers_;

std::shared_ptr<Manager> ManagerRegistry::managerFor(const Domain& domain) {
  MutexLock lock(mutex_);
  const auto it = managers_.find(domain.identifier);
  return it == managers_.end() ? nullptr : it->second;
}

void ManagerRegistry::add(const Domain& domain, std::filesystem::path storage) {
  MutexLock lock(mutex_);
  managers_[domain.identifier] = std::make_shared<Manager>(std::move(storage));
}

void ManagerRegistry::remove(const Domain& domain) {
  MutexLock lock(mutex_);
  managers_.erase(domain.identifier);
}

}  // namespace qm::fp
