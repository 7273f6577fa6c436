#include "QuillmereFS/WriteBack/UploadPolicy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Platform/ErrorText.h"
#include "Platform/FileIO.h"
#include "Platform/RetryPolicy.h"
#include "Platform/TransportError.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace qm::fs {
namespace {

bool isCloudError(const std::exception_ptr& error, CloudError::Case c) {
  const auto cloud = asCloudError(error);
  return cloud && cloud->kind() == c;
}

// Failures that say nothing of the request itself: the next attempt asks again.
bool isTransient(const std::exception_ptr& error) {
  if (isCancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const TransportError&) {
    return true;
  } catch (const CloudError& e) {
    switch (e.kind()) {
      case CloudError::Case::offline:
      case CloudError::Case::rateLimited:
      case CloudError::Case::authorizationFailed:
      case CloudError::Case::reauthenticationRequired:
        return true;
      case CloudError::Case::http:
        return e.status() >= 500;
      default:
        return false;
    }
  } catch (...) {
  }
  return false;
}

// A new id from the service; none where it takes none. A service that refuses to give one (rather
// than being out of reach for now) gets the file the way a record without an id goes, by its name,
// instead of failing every retry on the same refusal.
std::optional<std::string> newFileID(CloudProvider& provider, const std::string& name) {
  try {
    return provider.newFileID();
  } catch (...) {
    const auto error = std::current_exception();
    if (isTransient(error)) throw;
    logger().error("the service refused a new id for " + name + " (" + errorText(error) +
                   "); it is uploaded by its name");
    return std::nullopt;
  }
}

}  // namespace

CloudItem replaceWhereItIs(CloudProvider& provider, const CloudItem& item, const std::filesystem::path& file) {
  constexpr int kTries = 1 + RetryPolicy::contentReplacement().repeats;
  CloudItem target = refreshedItem(item, provider);
  for (int attempt = 1;; ++attempt) {
    CloudItem uploaded;
    try {
      uploaded = provider.replaceContents(target, file, {});
    } catch (...) {
      if (attempt == kTries || !target.revision || !isCloudError(std::current_exception(), CloudError::Case::conflict)) {
        throw;
      }
      target = refreshedItem(target, provider);
      continue;
    }
    // Without a revision the write may have landed on a file that is not ours: it is left alone.
    if (uploaded.remoteID == target.remoteID || !target.revision) return uploaded;
    std::optional<CloudItem> moved;
    try {
      moved = refreshedItem(target, provider);
    } catch (...) {
      if (!isCloudError(std::current_exception(), CloudError::Case::notFound)) throw;
    }
    // Deleted on the service meanwhile: the new copy keeps the user's content.
    if (!moved) return uploaded;
    logger().info(target.name + " moved on the service during its upload; the copy at its old place is removed");
    provider.deleteItem(uploaded);
    if (attempt == kTries) throw CloudError::conflict("The file kept moving while it was uploaded.");
    target = std::move(*moved);
  }
}

CloudItem uploadNewFile(CloudProvider& provider, const CloudItem& knownFolder, const std::filesystem::path& file,
                        const std::string& name, NewFileAttempts attempts, const RangeCopier& copyRange) {
  const CloudItem folder = refreshedItem(knownFolder, provider);
  if (attempts.claim && !attempts.claim->remoteID && attempts.claim->name != name) {
    // An earlier attempt went to another name (the next of the series, when this one was taken): the
    // file it made there is this one, and the create below would make a second.
    if (const auto made = provider.claimedFile(folder, *attempts.claim)) {
      if (auto replaced = replaceClaimed(provider, *made, file, attempts.beforeCreate)) return *replaced;
    }
    attempts.claim.reset();
  }
  if (!attempts.remoteID) {
    if (attempts.mayBeOnService) {
      if (auto there = alreadyOnService(provider, folder, name, file, copyRange)) return *there;
    }
    attempts.remoteID = newFileID(provider, name);
    if (attempts.remoteID && attempts.keepID) attempts.keepID(*attempts.remoteID);
  }
  try {
    return provider.uploadNewFile(file, name, folder, attempts.remoteID, attempts.claim, attempts.beforeCreate, {});
  } catch (...) {
    const auto error = std::current_exception();
    if (!isCloudError(error, CloudError::Case::notFound) && !isCloudError(error, CloudError::Case::conflict)) throw;
    const CloudItem current = refreshedItem(folder, provider);
    if (current.path == folder.path) throw;
    return provider.uploadNewFile(file, name, current, attempts.remoteID, attempts.claim, attempts.beforeCreate, {});
  }
}

std::optional<CloudItem> replaceClaimed(CloudProvider& provider, const CloudItem& made,
                                        const std::filesystem::path& file,
                                        const CloudProvider::BeforeCreate& beforeCreate) {
  const std::optional<ContentHash> ours = provider.newFileAttemptHash(file);
  if (ours && holdsDigest(made, *ours)) return made;
  if (beforeCreate) beforeCreate(made.name, ours);
  try {
    return provider.replaceContents(made, file, {});
  } catch (const CloudError& error) {
    // Changed by another device since it was looked at: no longer this file's to write over.
    if (error.kind() != CloudError::Case::conflict) throw;
    return std::nullopt;
  }
}

bool isRefusal(const std::exception_ptr& error) {
  const auto cloud = asCloudError(error);
  if (!cloud) return false;
  switch (cloud->kind()) {
    case CloudError::Case::conflict:
    case CloudError::Case::notFound:
    case CloudError::Case::quotaExceeded:
    case CloudError::Case::rateLimited:
    case CloudError::Case::invalidName:
      return true;
    case CloudError::Case::http:
      return cloud->status() >= 400 && cloud->status() < 500;
    default:
      return false;
  }
}

std::optional<CloudItem> alreadyOnService(CloudProvider& provider, const CloudItem& folder, const std::string& name,
                                          const std::filesystem::path& file, const RangeCopier& copyRange) {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file, ec));
  if (ec) return std::nullopt;
  for (const auto& child : provider.listAll(folder)) {
    if (child.isFolder || child.name != name || child.size != size) continue;
    FileDescriptor copy(::open(UploadQueue::directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    FileDescriptor ours(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!copy.valid() || !ours.valid()) return std::nullopt;
    if (copyRange(provider, child, 0, size, copy.get()) != size) continue;
    std::string a(1 << 16, '\0');
    std::string b(1 << 16, '\0');
    bool same = true;
    for (std::int64_t offset = 0; same && offset < size; offset += static_cast<std::int64_t>(a.size())) {
      const ssize_t n = ::pread(ours.get(), a.data(), a.size(), offset);
      const ssize_t m = ::pread(copy.get(), b.data(), b.size(), offset);
      same = n > 0 && n == m && std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n)) == 0;
    }
    if (same) return child;
  }
  return std::nullopt;
}

}  // namespace qm::fs
