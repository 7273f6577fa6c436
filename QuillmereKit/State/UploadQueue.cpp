#include "QuillmereKit/State/UploadQueue.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "Platform/FileIO.h"
#include "Platform/Logger.h"
#include "Platform/PlatformDirs.h"
#include "QuillmereKit/State/SharedEnvironment.h"

namespace qm {
namespace {

const Logger& logger() {
  static const Logger log(std::string(kAppGroupIdentifierPrefix), "uploads");
  return log;
}

// An error: a record that is not saved is an upload that a restart cannot resume.
void logFailedSave(const Uuid& id, const std::exception& error) {
  logger().error("Quillmere: failed to save " + id.uuidString() + ".json: " + error.what());
}

// The record in `file`, or nothing when it is unreadable, malformed, or not named by its own id.
std::optional<PendingUpload> readRecord(const std::filesystem::path& file) {
  const auto stem = file.stem().string();
  const auto named = Uuid::parse(stem);
  if (!named || named->uuidString() != stem) {
    logger().error("skipped upload record " + file.filename().string() + ": not named by an upload id");
    return std::nullopt;
  }
  try {
    const auto text = readFileIfExists(file);
    if (!text) return std::nullopt;
    auto record = decodeJson<PendingUpload>(std::string_view(*text), DateCoding::secondsSinceReferenceDate);
    if (record.id != *named) {
      logger().error("skipped upload record " + file.filename().string() + ": it holds another upload's id");
      return std::nullopt;
    }
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path UploadQueue::directory() {
  if (const auto shared = SharedEnvironment::sharedDataFolder()) return *shared / "Uploads";
  return PlatformDirs::dataHome() / "Quillmere" / "Uploads";
}

std::filesystem::path UploadQueue::fileURL(const Uuid& id, std::string_view extension) {
  return directory() / (id.uuidString() + "." + std::string(extension));
}

std::filesystem::path UploadQueue::recordURL(const Uuid& id) { return fileURL(id, "json"); }

std::filesystem::path UploadQueue::dataURL(const Uuid& id) { return fileURL(id, "data"); }

std::vector<PendingUpload> UploadQueue::all() {
  std::vector<PendingUpload> records;
  std::error_code ec;
  std::filesystem::directory_iterator entries(directory(), ec);
  if (ec) return records;
  for (const auto& entry : entries) {
    if (entry.path().extension() != ".json") continue;
    if (auto record = readRecord(entry.path())) records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const PendingUpload& a, const PendingUpload& b) { return a.updatedAt > b.updatedAt; });
  return records;
}

bool UploadQueue::survivesMachineCrash(const PendingUpload::State& state) {
  return state.kind() == PendingUpload::State::Kind::uploading || state.kind() == PendingUpload::State::Kind::failed;
}

int UploadQueue::syncRecord(const Uuid& id) {
  const FileDescriptor file(::open(recordURL(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return errno == ENOENT ? 0 : errno;
  if (::fsync(file.get()) != 0) return errno;
  const FileDescriptor folder(::open(directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fsync(folder.get()) != 0) return errno ? errno : EIO;
  return 0;
}

namespace {

// The errno a failed file call carried, or EIO.
int errnoOf(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    if (system->code().category() == std::generic_category() && system->code().value() != 0) {
      return system->code().value();
    }
  }
  return EIO;
}

}  // namespace

UploadQueue::PreparedSave UploadQueue::prepareSave(const PendingUpload& record) {
  PreparedSave prepared{.id = record.id};
  std::string text;
  try {
    text = dumpJson(encodeJson(record, DateCoding::secondsSinceReferenceDate));
  } catch (const std::exception& e) {
    logFailedSave(record.id, e);
    prepared.error = EINVAL;
    return prepared;
  }
  try {
    createDirectories(directory(), 0700);
  } catch (const std::exception&) {
    // The write below fails and is reported.
  }
  try {
    prepared.temporary = writeTemporaryFile(recordURL(record.id), text, 0600);
  } catch (const std::exception& e) {
    logFailedSave(record.id, e);
    prepared.error = errnoOf(e);
  }
  return prepared;
}

int UploadQueue::putInPlace(const PreparedSave& prepared) {
  if (prepared.error != 0) return prepared.error;
  if (::rename(prepared.temporary.c_str(), recordURL(prepared.id).c_str()) == 0) return 0;
  const int error = errno;
  const std::system_error failure(error, std::generic_category(), "rename " + recordURL(prepared.id).filename().string());
  ::unlink(prepared.temporary.c_str());
  logFailedSave(prepared.id, failure);
  return error;
}

void UploadQueue::discardPrepared(const PreparedSave& prepared) {
  if (!prepared.temporary.empty()) ::unlink(prepared.temporary.c_str());
}

int UploadQueue::trySave(const PendingUpload& record, Sync sync, Announce announce) {
  const PreparedSave prepared = prepareSave(record);
  int error = prepared.error;
  if (error == 0 && sync == Sync::now && survivesMachineCrash(record.state)) {
    try {
      publishFile(prepared.temporary, recordURL(record.id), PublishMode::replace);
    } catch (const std::exception& e) {
      logFailedSave(record.id, e);
      error = errnoOf(e);
    }
  } else if (error == 0) {
    error = putInPlace(prepared);
  }
  if (error != 0) return error;
  if (announce == Announce::now) announceChange();
  return 0;
}

void UploadQueue::announceChange() { SharedEnvironment::post(changedNotification); }

std::filesystem::path UploadQueue::unreadableDirectory() { return directory() / "Unreadable"; }

std::vector<Uuid> UploadQueue::undecodable() {
  std::vector<Uuid> ids;
  std::error_code ec;
  std::filesystem::directory_iterator entries(directory(), ec);
  if (ec) return ids;
  for (const auto& entry : entries) {
    if (entry.path().extension() != ".json") continue;
    const auto stem = entry.path().stem().string();
    const auto id = Uuid::parse(stem);
    // A file not named by an upload id is not ours; one that went away meanwhile is no longer there.
    if (!id || id->uuidString() != stem || !pathExists(entry.path())) continue;
    if (!readRecord(entry.path())) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end(), [](const Uuid& a, const Uuid& b) { return a.uuidString() < b.uuidString(); });
  return ids;
}

std::vector<std::filesystem::path> UploadQueue::setAside(const Uuid& id) {
  const auto folder = unreadableDirectory();
  createDirectories(folder, 0700);
  std::vector<std::filesystem::path> moved;
  // The data first: a record left without it is never taken for a record whose data is gone.
  for (const auto& file : {dataURL(id), recordURL(id)}) {
    if (!pathExists(file)) continue;
    const auto target = folder / file.filename();
    if (renameNoReplace(file, target)) moved.push_back(target);
  }
  SharedEnvironment::post(changedNotification);
  return moved;
}

std::vector<std::filesystem::path> UploadQueue::unreadable() {
  std::vector<std::filesystem::path> files;
  for (const auto& id : undecodable()) files.push_back(recordURL(id));
  std::error_code ec;
  std::filesystem::directory_iterator entries(unreadableDirectory(), ec);
  if (!ec) {
    for (const auto& entry : entries) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool UploadQueue::removeUnreadable(const Uuid& id) {
  // Data, then record: until the record goes, the entry is still listed and can be dropped again.
  std::vector<std::filesystem::path> files;
  const auto folder = unreadableDirectory();
  if (pathExists(folder / (id.uuidString() + ".json"))) {
    files = {folder / (id.uuidString() + ".data"), folder / (id.uuidString() + ".json")};
  }
  // Not set aside yet, or left where it was because its name was taken there.
  if (pathExists(recordURL(id)) && !readRecord(recordURL(id))) {
    files.push_back(dataURL(id));
    files.push_back(recordURL(id));
  }
  if (files.empty()) return false;
  for (const auto& file : files) ::unlink(file.c_str());
  announceChange();
  return true;
}

void UploadQueue::remove(const Uuid& id) {
  // Either file may be missing; a failed delete leaves an orphan that the volume sweeps at start.
  ::unlink(recordURL(id).c_str());
  ::unlink(dataURL(id).c_str());
  announceChange();
}

int UploadQueue::removeRecordFile(const Uuid& id) {
  if (::unlink(recordURL(id).c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

void UploadQueue::removeDataFile(const Uuid& id) { ::unlink(dataURL(id).c_str()); }

}  // namespace qm
