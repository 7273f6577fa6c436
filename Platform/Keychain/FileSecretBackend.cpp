/*
 * Stores each secret as a small JSON file in one folder and reports every outcome as a
 * KeychainStatus code. All four operations first derive the file name from the key, then prepare
 * the folder, and stop with a status if either fails. Changes run under an exclusive lock on the
 * folder, and new contents go to a temporary file that is then published under the item's name.
 * Reads take no lock and check that the file holds the item its name stands for.
 */
#include "Platform/Keychain/FileSecretBackend.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Platform/FileIO.h"
#include "Platform/Json.h"
#include "Platform/Keychain/KeychainStatus.h"
#include "Platform/Uuid.h"

namespace qm {
namespace {

constexpr size_t kMaxFileNameLength = 255;
constexpr std::string_view kAfterFirstUnlock = "afterFirstUnlock";

std::string hexEncoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: with a signed char, a byte such as 0xE9 would shift to a negative
  // index.
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Accepts just the lower-case digits that hexEncoded writes; an upper-case digit gives -1 and
// makes the item undecodable.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> hexDecoded(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// "g<group>-<service>-<account>" or "l-<service>-<account>", every part hex-encoded; nothing when
// the name would be too long for the file system.
std::optional<std::string> itemFileName(const SecretItemKey& key) {
  // The leading letter keeps an empty access group apart from none at all. The dash is not a hex
  // digit, so the parts can't run together: service ab with account c and no group becomes
  // l-6162-63.
  std::string name = key.accessGroup ? "g" + hexEncoded(*key.accessGroup) : "l";
  name += "-" + hexEncoded(key.service) + "-" + hexEncoded(key.account);
  // The letter and two dashes leave 252 characters, and hex doubles each byte, so group, service
  // and account may total 126 bytes.
  if (name.size() > kMaxFileNameLength) return std::nullopt;
  return name;
}

struct StoredItem {
  SecretItemKey key;
  SecretItemAttributes attributes;
  std::string data;
};

std::string encodeItem(const StoredItem& item) {
  Json object = Json::object();
  object["service"] = item.key.service;
  object["account"] = item.key.account;
  if (item.key.accessGroup) object["accessGroup"] = *item.key.accessGroup;
  object["label"] = item.attributes.label;
  object["accessibility"] = kAfterFirstUnlock;
  // A secret may be any bytes while a JSON string must be UTF-8, so the data is stored as hex. The
  // names and the label are stored as they are, and dumpJson throws DecodingError if one isn't
  // UTF-8.
  object["data"] = hexEncoded(item.data);
  return dumpJson(object);
}

// The stored item, or nothing when the file does not hold the item it is named after.
std::optional<StoredItem> decodeItem(std::string_view text, const SecretItemKey& key) {
  try {
    const Json object = parseJson(text);
    const JsonReader reader(object);
    StoredItem item;
    item.key.service = reader.required<std::string>("service");
    item.key.account = reader.required<std::string>("account");
    item.key.accessGroup = reader.optional<std::string>("accessGroup");
    item.attributes.label = reader.required<std::string>("label");
    const auto data = hexDecoded(reader.required<std::string>("data"));
    // The key inside the file must equal the one asked for, so a file copied or renamed to another
    // item's name is not returned as that item.
    if (!data || !(item.key == key)) return std::nullopt;
    item.data = *data;
    return item;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An exclusive lock on the folder for one change, so a check and the write it decides are not
// interleaved with another process's change.
class FolderLock {
 public:
  // The lock lasts while the descriptor stays open, so the object must stay in scope until the
  // change has been published.
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "open keychain folder");
    // flock waits for the current holder, and a signal can interrupt that wait; only EINTR is
    // retried.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "lock keychain folder");
    }
  }

 private:
  FileDescriptor fd_;
};

// Writes `contents` to a new temporary file in `folder` and returns its path; publishFile puts it in place.
std::filesystem::path writeTemporary(const std::filesystem::path& folder, std::string_view contents) {
  // Sits beside the final file so both are on one file system, which an atomic move needs. The
  // leading dot keeps it apart from item names, which start with g or l.
  const auto temp = folder / (".tmp-" + Uuid::random().uuidString());
  // O_EXCL refuses a name that already exists, and mode 0600 applies from creation, so the secret
  // is not first exposed under wider permissions.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "create keychain item");
  // A failed write must not leave part of a secret behind, so the file is removed before the error
  // goes on.
  try {
    writeAll(fd.get(), contents);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

// Makes sure the folder exists, is a real folder of this user, and is closed to everyone else.
std::int32_t prepareFolder(const std::filesystem::path& folder) {
  try {
    createDirectories(folder, 0700);
  } catch (const std::exception&) {
    return KeychainStatus::notAvailable;
  }
  // O_NOFOLLOW refuses a symbolic link in the last path component. The checks and the mode change
  // then use this descriptor, so they concern the same folder even if the path is replaced
  // meanwhile.
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return KeychainStatus::notAvailable;
  }
  // Any group or other bit triggers the change: 0755 masked with 077 leaves 055, so the folder is
  // set to 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return KeychainStatus::notAvailable;
  return KeychainStatus::success;
}

}  // namespace

FileSecretBackend::FileSecretBackend(std::filesystem::path folder) : folder_(std::move(folder)) {}

SecretReadResult FileSecretBackend::read(const SecretItemKey& key) {
  const auto name = itemFileName(key);
  if (!name) return {KeychainStatus::param, std::nullopt};
  if (const auto status = prepareFolder(folder_); status != KeychainStatus::success) return {status, std::nullopt};
  try {
    // No lock is needed, because items are published whole. A missing file is reported apart from
    // one that exists but can't be decoded.
    const auto text = readFileIfExists(folder_ / *name);
    if (!text) return {KeychainStatus::itemNotFound, std::nullopt};
    auto item = decodeItem(*text, key);
    if (!item) return {KeychainStatus::decode, std::nullopt};
    return {KeychainStatus::success, std::move(item->data)};
  } catch (const std::exception&) {
    return {KeychainStatus::io, std::nullopt};
  }
}

std::int32_t FileSecretBackend::update(const SecretItemKey& key, std::string_view data) {
  const auto name = itemFileName(key);
  if (!name) return KeychainStatus::param;
  if (const auto status = prepareFolder(folder_); status != KeychainStatus::success) return status;
  try {
    // Taken before the read, so the item can't be removed or changed by another locked operation
    // between reading it and publishing the new bytes.
    const FolderLock lock(folder_);
    const auto file = folder_ / *name;
    const auto text = readFileIfExists(file);
    if (!text) return KeychainStatus::itemNotFound;
    auto item = decodeItem(*text, key);
    if (!item) return KeychainStatus::decode;
    // Only the bytes change; key and label are written back as they were read.
    item->data = std::string(data);
    publishFile(writeTemporary(folder_, encodeItem(*item)), file, PublishMode::replace);
    return KeychainStatus::success;
  } catch (const DecodingError&) {
    return KeychainStatus::param;  // a name that is not UTF-8 cannot be stored
  } catch (const std::exception&) {
    return KeychainStatus::io;
  }
}

std::int32_t FileSecretBackend::add(const SecretItemKey& key, std::string_view data,
                                    const SecretItemAttributes& attributes) {
  const auto name = itemFileName(key);
  if (!name) return KeychainStatus::param;
  if (const auto status = prepareFolder(folder_); status != KeychainStatus::success) return status;
  try {
    const FolderLock lock(folder_);
    const auto file = folder_ / *name;
    const auto temp = writeTemporary(folder_, encodeItem({key, attributes, std::string(data)}));
    // Never replaces: an item that appeared in the meantime is reported, not overwritten.
    const bool created = publishFile(temp, file, PublishMode::createOnly);
    return created ? KeychainStatus::success : KeychainStatus::duplicateItem;
  } catch (const DecodingError&) {
    // Reached when a name or the label isn't UTF-8. DecodingError is itself a std::exception, so
    // this handler must come first or the result would be io.
    return KeychainStatus::param;
  } catch (const std::exception&) {
    return KeychainStatus::io;
  }
}

std::int32_t FileSecretBackend::remove(const SecretItemKey& key) {
  const auto name = itemFileName(key);
  if (!name) return KeychainStatus::param;
  if (const auto status = prepareFolder(folder_); status != KeychainStatus::success) return status;
  try {
    // Without the lock, an update that had already read the item could publish it again after the
    // deletion.
    const FolderLock lock(folder_);
    if (::unlink((folder_ / *name).c_str()) == 0) return KeychainStatus::success;
    return errno == ENOENT ? KeychainStatus::itemNotFound : KeychainStatus::io;
  } catch (const std::exception&) {
    return KeychainStatus::io;
  }
}

}  // namespace qm
