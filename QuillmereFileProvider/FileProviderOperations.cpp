/*
 * Looks up items and downloads their contents, whole or in part, into the domain's temporary
 * directory. Lookups and whole downloads fetch fresh metadata, and return a result or throw.
 * Partial fetches reuse metadata from the recent-item cache while its version matches the request,
 * and report their outcome only through the completion. A whole download clears the cache entry of
 * its item, so the next partial fetch starts from fresh metadata.
 */
#include "QuillmereFileProvider/FileProviderOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <system_error>

#include "Platform/ErrorText.h"
#include "Platform/FileProvider/Manager.h"
#include "Platform/Logger.h"
#include "QuillmereFileProvider/FileProviderError.h"
#include "QuillmereKit/Content/FetchExtent.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "QuillmereKit/Model/AppGroup.h"

namespace qm::operations {
namespace {

[[noreturn]] void fail(fp::FileProviderErrorCode code) { throw fp::Error::fileProvider(code); }

// The result refers into the identifier passed in, so callers keep the parsed value in a named
// variable for as long as they use it; passing a temporary would leave the reference dangling.
const ItemID::Item& remoteItem(const std::optional<ItemID>& id, fp::FileProviderErrorCode otherwise) {
  if (!id || !id->asItem()) fail(otherwise);
  return *id->asItem();
}

std::filesystem::path temporaryDirectory(const Context& context) {
  const auto manager = fp::ManagerRegistry::managerFor(context.domain);
  if (!manager) fail(fp::FileProviderErrorCode::providerNotFound);
  return manager->temporaryDirectoryURL();
}

// mkdir fails if the name already exists, so success means a new folder that only this user can
// open. The parent directory must exist already.
void makePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "Couldn't create a folder for the download");
}

const Logger& partialLogger() {
  static const Logger logger(std::string(kAppGroupIdentifierPrefix), "partial");
  return logger;
}

long millisecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Clamped because `long` has only 32 bits on some platforms, where a plain cast could give a
  // wrong number.
  return static_cast<long>(std::clamp<std::int64_t>(ms.count(), 0, LONG_MAX));
}


// An open file descriptor, closed on every path (a failure to close is ignored).
class FileDescriptor {
 public:
  // Takes ownership of the descriptor. A negative one, from a failed open, is allowed and never
  // closed; copying is disabled because two owners would close the same number twice.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileProviderItem lookUpItem(Context& context, const fp::ItemIdentifier& identifier) {
  const auto id = ItemID::parse(identifier);
  // Trash and working set have no item of their own to show. With these, the root and the accounts
  // dealt with first, the identifier must be a remote item, so `asItem()` can be dereferenced
  // below.
  if (!id || id->isTrash() || id->isWorkingSet()) fail(fp::FileProviderErrorCode::noSuchItem);
  if (id->isRoot()) return FileProviderItem::rootItem();
  if (const auto* account = id->asAccount()) {
    // The same list serves for the search and for naming, since a folder's name depends on the
    // other accounts.
    const auto accounts = context.registry->currentAccounts();
    for (const auto& a : accounts)
      if (a.id == account->account) return FileProviderItem::accountFolder(a, accounts);
    fail(fp::FileProviderErrorCode::noSuchItem);
  }
  const auto& item = *id->asItem();
  const auto provider = context.registry->provider(item.account);
  const CloudItem fetched = provider->fetchItem(item.remoteID);
  auto made = context.registry->makeItem(fetched, std::nullopt);
  if (!made) fail(fp::FileProviderErrorCode::noSuchItem);
  return std::move(*made);
}

std::pair<std::filesystem::path, FileProviderItem> downloadContents(Context& context,
                                                                     const fp::ItemIdentifier& identifier,
                                                                     fp::Progress& progress) {
  const auto parsed = ItemID::parse(identifier);
  const auto& item = remoteItem(parsed, fp::FileProviderErrorCode::noSuchItem);
  const auto provider = context.registry->provider(item.account);
  const CloudItem fetched = provider->fetchItem(item.remoteID);
  // A random folder for each download keeps files of the same name apart, even when several
  // requests run at once.
  const auto folder = temporaryDirectory(context) / Uuid::random().uuidString();
  makePrivateFolder(folder);
  const auto file = provider->download(fetched, folder, false,
                                       [&progress](double fraction) { progress.setFractionCompleted(fraction); });
  // The whole file is the newest state: partial requests must not go on from older metadata.
  context.recentItems->remove(RecentItemCache::key(item.account, item.remoteID));
  // Built from the metadata fetched before the download, the same that was given to the provider.
  // An empty result means the registry could make no item of it, and the request fails although
  // the file has arrived.
  auto made = context.registry->makeItem(fetched, std::nullopt);
  if (!made) fail(fp::FileProviderErrorCode::noSuchItem);
  return {file, std::move(*made)};
}

void fetchPartialContents(Context& context, const PartialRequest& request,
                          const std::shared_ptr<fp::Progress>& progress,
                          const fp::PartialContentFetching::PartialCompletion& completion) {
  const auto started = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  // Set just before a success completion is called, so the handler at the end can tell a failed
  // fetch from an exception thrown by the completion.
  bool completed = false;
  try {
    const auto parsed = ItemID::parse(request.identifier);
    const auto& id = remoteItem(parsed, fp::FileProviderErrorCode::noSuchItem);
    const auto provider = context.registry->provider(id.account);
    const std::string key = RecentItemCache::key(id.account, id.remoteID);
    // Every fetch also refreshes the cache, so the following requests for other ranges of the file
    // can skip the metadata call.
    const auto fetch = [&] {
      CloudItem fresh = provider->fetchItem(id.remoteID);
      context.recentItems->insert(fresh, key);
      return fresh;
    };
    auto cached = context.recentItems->item(key);
    CloudItem c = cached ? *cached : fetch();
    auto made = context.registry->makeItem(c, std::nullopt);
    if (!made) fail(fp::FileProviderErrorCode::noSuchItem);
    // The system asks for a version we have not seen: our remembered metadata may be the stale one.
    if (cached && made->itemVersion.contentVersion != request.version.contentVersion) {
      c = fetch();
      made = context.registry->makeItem(c, std::nullopt);
      if (!made) fail(fp::FileProviderErrorCode::noSuchItem);
    }
    const FileProviderItem item = std::move(*made);
    // Tested after the refresh, so a stale cache alone can't cause this failure. Without strict
    // versioning a different version is served, and the returned item tells the system which one.
    if ((request.options & fp::FetchContentsOptions::strictVersioning) &&
        item.itemVersion.contentVersion != request.version.contentVersion)
      fail(fp::FileProviderErrorCode::versionNoLongerAvailable);
    const auto target = temporaryDirectory(context) / Uuid::random().uuidString();
    const std::int64_t size = c.size.value_or(0);
    // A plain cast would turn the largest unsigned value into -1; here it becomes INT64_MAX, which
    // still means "as far as possible".
    const auto clampToInt64 = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
    const std::int64_t location = clampToInt64(request.range.location);
    const std::int64_t length = clampToInt64(request.range.length);
    const std::int64_t alignment = clampToInt64(request.alignment);

    if (size > kWholeFileLimit && supportsRangeReads(*provider, c)) {
      const auto extent = FetchExtent::covering(location, length, alignment, kMinimumExtent, size);
      // O_EXCL and O_NOFOLLOW make the open fail if something, even a symbolic link, already has
      // this name, so the data goes only into a new file of ours.
      FileDescriptor fd(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Couldn't create the partial file");
      // Sparse: only the extent will hold data.
      if (::ftruncate(fd.get(), extent.offset + extent.length) != 0)
        throw std::system_error(errno, std::generic_category(), "Couldn't size the partial file");
      // At least 1, so that an empty extent doesn't divide by zero.
      const double span = double(std::max<std::int64_t>(extent.length, 1));
      copyRange(*provider, c, extent.offset, extent.length, fd.get(),
                [progress, span](std::int64_t copied) { progress->setFractionCompleted(double(copied) / span); });
      partialLogger().info("extent " + c.name + " requested=" + std::to_string(location) + "+" +
                           std::to_string(length) + " align=" + std::to_string(alignment) + " fetched=" +
                           std::to_string(extent.offset) + "+" + std::to_string(extent.length) +
                           " size=" + std::to_string(size) + " ms=" + std::to_string(millisecondsSince(started)));
      completed = true;
      // Reports the extent really fetched, which can differ from the range requested. The
      // descriptor is still open during this call and closes on return.
      completion(target, item,
                 fp::ByteRange{std::uint64_t(extent.offset), std::uint64_t(extent.length)}, 0, std::nullopt);
      return;
    }
    // On this path `target` is a folder, as the provider picks the file's name inside it.
    makePrivateFolder(target);
    const auto file = provider->download(c, target, false,
                                         [progress](double fraction) { progress->setFractionCompleted(fraction); });
    std::error_code sizeError;
    const auto onDisk = std::filesystem::file_size(file, sizeError);
    // The size on disk is preferred, since the service's may be missing or differ from the file
    // received; it is used only if the file can't be measured.
    const std::uint64_t n = sizeError ? std::uint64_t(std::max<std::int64_t>(size, 0)) : onDisk;
    partialLogger().info("whole " + c.name + " size=" + std::to_string(n) +
                         " ms=" + std::to_string(millisecondsSince(started)));
    completed = true;
    completion(file, item, fp::ByteRange{0, n}, 0, std::nullopt);
    return;
  } catch (...) {
    if (completed) throw;  // the completion's own failure: never a second completion
    failure = std::current_exception();
  }
  partialLogger().error("partial fetch failed: " + errorText(failure));
  // Called outside the try block, so a throw from it isn't caught here and can't lead to another
  // completion.
  completion(std::nullopt, std::nullopt, fp::ByteRange{0, 0}, 0, fileProviderError(failure));
}

}  // namespace qm::operations
