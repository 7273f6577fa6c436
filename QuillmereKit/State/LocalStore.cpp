#include "QuillmereKit/State/LocalStore.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Platform/FileIO.h"
#include "Platform/Logger.h"
#include "Platform/Mutex.h"
#include "Platform/PlatformDirs.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/State/SharedEnvironment.h"

namespace qm {
namespace {

// The folder once decided, for the process's life (or until a test resets it).
struct DecidedDirectory {
  Mutex mutex;
  std::optional<std::filesystem::path> directory QM_GUARDED_BY(mutex);
};

DecidedDirectory& decidedDirectory() {
  static DecidedDirectory decided;
  return decided;
}

void createIgnoringFailure(const std::filesystem::path& folder) {
  try {
    createDirectories(folder, 0700);
  } catch (const std::exception&) {
    // A folder that cannot be made shows up as failed loads and logged saves.
  }
}

std::filesystem::path legacyDirectory() { return PlatformDirs::dataHome() / "Quillmere"; }

// The whole content of a regular file, never through a symlink.
std::string readRegularFile(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::system_error(errno == 0 ? EINVAL : errno, std::generic_category(), "open");
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Writes a whole new file under `target` unless something already has that name; a copy that fails
// half-way leaves nothing behind, so the next attempt can still make it.
void copyWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  const std::string contents = readRegularFile(source);
  const auto temp = target.parent_path() / (".copy-" + Uuid::random().uuidString() + ".tmp");
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "create");
  try {
    writeAll(fd.get(), contents);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  fd.reset();
  publishFile(temp, target, PublishMode::createOnly);
}

std::filesystem::path decideDirectory() {
  if (const auto shared = SharedEnvironment::sharedDataFolder()) {
    const auto& directory = *shared;
    createIgnoringFailure(directory);
    LocalStore::migrateLegacyFiles(directory);
    return directory;
  }
  const auto directory = legacyDirectory();
  createIgnoringFailure(directory);
  return directory;
}

}  // namespace

std::filesystem::path LocalStore::directory() {
  auto& decided = decidedDirectory();
  MutexLock lock(decided.mutex);
  if (!decided.directory) decided.directory = decideDirectory();
  return *decided.directory;
}

void LocalStore::resetForTesting() {
  auto& decided = decidedDirectory();
  MutexLock lock(decided.mutex);
  decided.directory.reset();
}

std::filesystem::path LocalStore::cacheDirectory() {
  const auto directory = PlatformDirs::cacheHome() / "Quillmere";
  createIgnoringFailure(directory);
  return directory;
}

std::filesystem::path LocalStore::url(const std::string& fileName) { return directory() / fileName; }

std::optional<Json> LocalStore::loadDocument(const std::string& fileName) {
  if (!isSafePathComponent(fileName)) return std::nullopt;
  try {
    const auto text = readFileIfExists(url(fileName));
    if (!text) return std::nullopt;
    return parseJson(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void LocalStore::saveDocument(const Json& document, const std::string& fileName) {
  try {
    if (!isSafePathComponent(fileName)) throw std::invalid_argument("not a plain file name");
    writeFileAtomically(url(fileName), dumpJson(document, /*pretty=*/true));
  } catch (const std::exception& e) {
    logFailedSave(fileName, e);
  }
}

void LocalStore::logFailedSave(const std::string& fileName, const std::exception& error) {
  Logger::plain("Quillmere: failed to save " + fileName + ": " + error.what());
}

std::optional<Date> LocalStore::modificationDate(const std::string& fileName) {
  if (!isSafePathComponent(fileName)) return std::nullopt;
  struct stat st {};
  if (::stat(url(fileName).c_str(), &st) != 0) return std::nullopt;
  return Date::fromUnixSeconds(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

void LocalStore::migrateLegacyFiles(const std::filesystem::path& groupDirectory) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(legacyDirectory(), ec);
  if (ec) return;
  for (const auto& entry : entries) {
    const auto name = entry.path().filename();
    if (name.extension() != ".json") continue;
    const auto target = groupDirectory / name;
    if (pathExists(target)) continue;
    try {
      copyWithoutReplacing(entry.path(), target);
    } catch (const std::exception&) {
      // Tried again at the next start; the original stays where it is.
    }
  }
}

}  // namespace qm
