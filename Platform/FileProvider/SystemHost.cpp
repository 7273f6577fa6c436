/*
 * Plays the system's part against an extension: it sends requests, blocks until each completion
 * arrives, and keeps a replica of the items reported. Callbacks may come on any thread, so a Reply
 * carries the first completion's values to the waiting caller, while observers feed items into the
 * replica as they arrive. Breaches of the protocol are collected as text and the run goes on;
 * errors the extension reports are thrown to the caller. Change enumeration continues from a
 * stored anchor, which a listing of the working set has to precede.
 */
#include "Platform/FileProvider/SystemHost.h"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>
#include <variant>

#include "Platform/Mutex.h"

namespace qm::fp {
namespace {

// One request's completion: counts the calls and hands the first one's values to the waiter.
template <class... Values>
class Reply {
 public:
  // Without a host, breaches are not recorded (the host's own probes).
  Reply(SystemHost* host, std::string what) : state_(std::make_shared<State>()), host_(host), what_(std::move(what)) {}

  // The closure holds the shared state and its own copy of the text, not the Reply, so a
  // completion that arrives after wait() has timed out still finds valid memory. The host is held
  // as a plain pointer and must outlive such late calls.
  std::function<void(Values...)> handler() {
    auto state = state_;
    SystemHost* host = host_;
    std::string what = what_;
    return [state, host, what](Values... values) {
      MutexLock lock(state->mutex);
      if (++state->calls > 1) {
        // Released first because violation takes the host's own mutex; the two locks are never
        // held together here.
        lock.unlock();
        if (host) host->violation(what + ": completion called more than once");
        return;
      }
      state->value.emplace(std::move(values)...);
      state->cv.notify_all();
    };
  }

  // Blocks until the first completion or the time-out, which is the host's, or 60 seconds without
  // a host. The result is copied out under the lock. On a time-out the breach is recorded and an
  // Error with code -1 is thrown, so callers need no separate check.
  std::tuple<Values...> wait() {
    MutexLock lock(state_->mutex);
    const auto timeout = host_ ? host_->timeout() : std::chrono::milliseconds(std::chrono::seconds(60));
    if (!lock.waitUntil(state_->cv, std::chrono::steady_clock::now() + timeout,
                        [&]() QM_REQUIRES(state_->mutex) { return state_->value.has_value(); })) {
      lock.unlock();
      if (host_) host_->violation(what_ + ": no completion within the time-out");
      throw Error(std::string(kCocoaErrorDomain), -1, what_ + " timed out");
    }
    return *state_->value;
  }

 private:
  struct State {
    Mutex mutex;
    std::condition_variable cv;
    int calls QM_GUARDED_BY(mutex) = 0;
    std::optional<std::tuple<Values...>> value QM_GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
  SystemHost* host_;
  std::string what_;
};

// Collects the items of one page and turns either finish call into a single variant, so that both
// count as the same completion: a page end followed by an error is reported as a second call. One
// observer serves one page only.
class ListObserver : public EnumerationObserver {
 public:
  using Finish = std::variant<std::optional<Page>, Error>;
  ListObserver(SystemHost* host, bool probe) : host_(host), probe_(probe), reply_(host, "listing") {
    finish_ = reply_.handler();
  }
  void didEnumerateItems(std::vector<Item> items) override {
    // The replica is updated before the probe and before the items are stored. A null host marks
    // the probe's own observer, which skips both steps and therefore cannot start another probe.
    if (host_) {
      host_->applyUpdates(items);
      if (probe_) host_->probe();
    }
    // Taken only now, so that mutex_ is not held while the probe waits for another thread.
    MutexLock lock(mutex_);
    items_.insert(items_.end(), items.begin(), items.end());
  }
  void finishEnumeratingUpToPage(std::optional<Page> nextPage) override { finish_(Finish(std::move(nextPage))); }
  void finishEnumeratingWithError(Error error) override { finish_(Finish(std::move(error))); }
  Finish wait() { return std::get<0>(reply_.wait()); }
  std::vector<Item> items() {
    MutexLock lock(mutex_);
    return items_;
  }

 private:
  SystemHost* host_;
  bool probe_;
  Reply<Finish> reply_;
  std::function<void(Finish)> finish_;
  Mutex mutex_;
  std::vector<Item> items_ QM_GUARDED_BY(mutex_);
};

// Applies changes to the replica as they are reported, before the enumeration has finished. If the
// round then fails, repeating it from the old anchor does no harm, since updates overwrite and
// deletions of absent items do nothing.
class ChangesObserver : public ChangeObserver {
 public:
  using Finish = std::variant<std::pair<SyncAnchor, bool>, Error>;
  explicit ChangesObserver(SystemHost& host) : host_(host), reply_(&host, "change enumeration") {
    finish_ = reply_.handler();
  }
  void didUpdateItems(std::vector<Item> items) override {
    host_.applyUpdates(items);
    host_.probe();
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    host_.applyDeletions(identifiers);
  }
  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
    finish_(Finish(std::make_pair(std::move(anchor), moreComing)));
  }
  void finishEnumeratingWithError(Error error) override { finish_(Finish(std::move(error))); }
  Finish wait() { return std::get<0>(reply_.wait()); }

 private:
  SystemHost& host_;
  Reply<Finish> reply_;
  std::function<void(Finish)> finish_;
};

// Returns the bytes actually read: offset 8 and length 5 in a file of 10 bytes give 2 bytes. A
// file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Compares whole path components after resolving links and "..", so /t/ab/x is not inside /t/a
// although the text begins alike. The folder itself does not count as inside, because at least one
// component must remain.
bool isInside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto f = std::filesystem::weakly_canonical(file);
  const auto d = std::filesystem::weakly_canonical(folder);
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi)
    if (fi == f.end() || *fi != *di) return false;
  return fi != f.end();
}

// A file the extension handed over, removed when the host has done with it on every path: the system
// owns it from then on. The folder the extension made for it goes too once empty. A file outside the
// temporary folder is a breach, and not the system's to remove.
class HandedOverFile {
 public:
  HandedOverFile(std::filesystem::path file, const std::filesystem::path& temporaryDirectory)
      : file_(std::move(file)), owned_(isInside(file_, temporaryDirectory)) {
    const auto folder = file_.parent_path();
    // A file directly in the temporary folder has that folder as its parent, which is not inside
    // itself, so folder_ stays empty and the temporary folder is never removed.
    if (owned_ && isInside(folder, temporaryDirectory)) folder_ = folder;
  }
  ~HandedOverFile() {
    if (!owned_) return;
    // The error_code overloads keep the destructor from throwing, also while another exception is
    // unwinding.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    if (folder_) std::filesystem::remove(*folder_, ignored);  // fails, as it should, while not empty
  }
  HandedOverFile(const HandedOverFile&) = delete;
  HandedOverFile& operator=(const HandedOverFile&) = delete;

 private:
  // Must stay declared before owned_, whose initializer reads it.
  const std::filesystem::path file_;
  const bool owned_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace

// The extension is kept by reference and must outlive the host.
SystemHost::SystemHost(ReplicatedExtension& extension, std::filesystem::path temporaryDirectory,
                       std::chrono::milliseconds timeout)
    : extension_(extension), temporaryDirectory_(std::move(temporaryDirectory)), timeout_(timeout) {}

// Takes mutex_, so code that already holds it must append to violations_ directly, as applyUpdates
// does.
void SystemHost::violation(std::string text) {
  MutexLock lock(mutex_);
  violations_.push_back(std::move(text));
}

std::vector<std::string> SystemHost::violations() const {
  MutexLock lock(mutex_);
  return violations_;
}

// Returns a copy, so the caller can walk it while callbacks go on changing the replica.
std::map<ItemIdentifier, Item> SystemHost::replica() const {
  MutexLock lock(mutex_);
  return replica_;
}

void SystemHost::applyUpdates(const std::vector<Item>& items) {
  MutexLock lock(mutex_);
  for (const auto& item : items) {
    if (identifierCheck_ && item.itemIdentifier != kRootContainerItemIdentifier &&
        !identifierCheck_(item.itemIdentifier))
      violations_.push_back("unparsable identifier " + item.itemIdentifier);
    // Items enter the replica one by one, so a parent must be known already or come earlier in the
    // same batch: folder then child passes, child then folder is reported.
    if (checkParents_ && item.parentItemIdentifier != kRootContainerItemIdentifier &&
        !replica_.contains(item.parentItemIdentifier))
      violations_.push_back("parent of " + item.itemIdentifier + " is unknown: " + item.parentItemIdentifier);
    // Looked up before the entry is overwritten below, since the check needs the previous size,
    // date and version.
    const auto old = replica_.find(item.itemIdentifier);
    // A folder has no contents of its own: its date may move under one content version.
    if (old != replica_.end() && !item.contentType.conforms(UTType("public.directory")) &&
        old->second.itemVersion.contentVersion == item.itemVersion.contentVersion &&
        (old->second.documentSize != item.documentSize ||
         old->second.contentModificationDate != item.contentModificationDate))
      violations_.push_back("contents of " + item.itemIdentifier + " changed under the same content version");
    // Stored even after a breach, so later checks compare with what the extension last reported.
    replica_.insert_or_assign(item.itemIdentifier, item);
  }
}

void SystemHost::applyDeletions(const std::vector<ItemIdentifier>& identifiers) {
  MutexLock lock(mutex_);
  for (const auto& id : identifiers) {
    replica_.erase(id);
    // What lay below a deleted folder goes with it.
    bool removed = true;
    // Each pass drops items whose parent is absent, and passes repeat until one removes nothing,
    // because the map is ordered by identifier and not by depth. With "c" deleted, "b" in "c" and
    // "a" in "b", the first pass visits "a" while "b" still exists, then drops "b"; the second
    // drops "a". Items whose parent was never listed go as well.
    while (removed) {
      removed = false;
      for (auto it = replica_.begin(); it != replica_.end();) {
        if (it->second.parentItemIdentifier != kRootContainerItemIdentifier &&
            !replica_.contains(it->second.parentItemIdentifier) && it->first != kRootContainerItemIdentifier) {
          it = replica_.erase(it);
          removed = true;
        } else {
          ++it;
        }
      }
    }
  }
}

void SystemHost::probe() {
  if (!probeCallbacks_) return;
  // Listing the working set takes the extension's account lock on the calling thread; from another
  // thread it would hang if the reporting thread held that lock.
  struct Done {
    Mutex mutex;
    std::condition_variable cv;
    bool done QM_GUARDED_BY(mutex) = false;
  };
  // Shared with the detached thread, which may still be running when this call gives up waiting
  // and returns.
  auto done = std::make_shared<Done>();
  std::shared_ptr<Enumerator> enumerator;
  try {
    // Made on the reporting thread; only the listing itself runs on the other one. A refusal to
    // make an enumerator ends the probe without a breach.
    enumerator = extension_.enumeratorForContainerItemIdentifier(std::string(kWorkingSetContainerItemIdentifier));
  } catch (const Error&) {
    return;
  }
  auto observer = std::make_shared<ListObserver>(nullptr, false);
  std::thread([enumerator, observer, done] {
    enumerator->enumerateItems(observer, initialPageSortedByName());
    observer->wait();
    MutexLock lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  MutexLock lock(done->mutex);
  if (!lock.waitUntil(done->cv, std::chrono::steady_clock::now() + timeout_,
                      [&]() QM_REQUIRES(done->mutex) { return done->done; }))
    violation("the extension held a lock while reporting to an observer");
}

// Follows the pages with one enumerator until no next page is given, and returns the items of all
// pages in order. They have also reached the replica through the observer by then.
std::vector<Item> SystemHost::listContainer(const ItemIdentifier& container) {
  auto enumerator = extension_.enumeratorForContainerItemIdentifier(container);
  std::vector<Item> all;
  Page page = initialPageSortedByName();
  // The bound ends the loop even if the extension keeps naming a next page.
  for (int pages = 0; pages < 100000; ++pages) {
    // A new observer for each page, since its Reply accepts only one completion.
    auto observer = std::make_shared<ListObserver>(this, probeCallbacks_);
    enumerator->enumerateItems(observer, page);
    auto finish = observer->wait();
    if (auto* error = std::get_if<Error>(&finish)) {
      enumerator->invalidate();
      throw *error;
    }
    const auto items = observer->items();
    all.insert(all.end(), items.begin(), items.end());
    auto& next = std::get<std::optional<Page>>(finish);
    if (!next) break;
    page = std::move(*next);
  }
  enumerator->invalidate();
  return all;
}

// Lists the tree from the root with an explicit stack. A container is listed before its subfolders
// are taken up, so parents reach the replica ahead of their children.
void SystemHost::walkTree() {
  std::vector<ItemIdentifier> pending{std::string(kRootContainerItemIdentifier)};
  while (!pending.empty()) {
    // A copy, because pop_back destroys the element.
    const auto container = pending.back();
    pending.pop_back();
    // Skipping an item that names the container itself keeps a folder that lists itself from being
    // queued again and again.
    for (const auto& item : listContainer(container))
      if (item.contentType == UTType::folder() && item.itemIdentifier != container)
        pending.push_back(item.itemIdentifier);
  }
}

void SystemHost::startWorkingSet() {
  listContainer(std::string(kWorkingSetContainerItemIdentifier));
  auto enumerator = extension_.enumeratorForContainerItemIdentifier(std::string(kWorkingSetContainerItemIdentifier));
  Reply<std::optional<SyncAnchor>> reply(this, "current sync anchor");
  enumerator->currentSyncAnchor(reply.handler());
  // May be empty when the extension offers no anchor; enumerateChangesOnce turns that into
  // syncAnchorExpired.
  anchor_ = std::get<0>(reply.wait());
  enumerator->invalidate();
}

bool SystemHost::enumerateChangesOnce() {
  if (!anchor_) startWorkingSet();
  if (!anchor_) throw Error::fileProvider(FileProviderErrorCode::syncAnchorExpired);
  auto enumerator = extension_.enumeratorForContainerItemIdentifier(std::string(kWorkingSetContainerItemIdentifier));
  auto observer = std::make_shared<ChangesObserver>(*this);
  enumerator->enumerateChanges(observer, *anchor_);
  auto finish = observer->wait();
  enumerator->invalidate();
  // Thrown before anchor_ moves, so after a failure the next round starts from the same anchor.
  if (auto* error = std::get_if<Error>(&finish)) throw *error;
  auto& [anchor, moreComing] = std::get<0>(finish);
  anchor_ = anchor;
  return moreComing;
}

// Repeats rounds until one reports that no more is coming. An expired anchor is dropped and the
// working set listed anew, which also uses up a round; other errors pass to the caller. After 1000
// rounds a breach is recorded instead of looping on.
void SystemHost::syncChanges() {
  anchorExpired_ = false;
  for (int rounds = 0; rounds < 1000; ++rounds) {
    try {
      if (!enumerateChangesOnce()) return;
    } catch (const Error& error) {
      if (!error.isFileProvider(FileProviderErrorCode::syncAnchorExpired)) throw;
      anchorExpired_ = true;
      anchor_.reset();
      startWorkingSet();
    }
  }
  violation("changes kept coming");
}

// An error takes precedence over an item. The replica is left as it is, unlike after create and
// modify.
Item SystemHost::lookUp(const ItemIdentifier& identifier) {
  Reply<std::optional<Item>, std::optional<Error>> reply(this, "item lookup");
  extension_.itemForIdentifier(identifier, reply.handler());
  auto [item, error] = reply.wait();
  if (error) throw *error;
  if (!item) throw Error(std::string(kCocoaErrorDomain), -1, "lookup completed with neither item nor error");
  return *item;
}

void SystemHost::checkHandedOverFile(const std::filesystem::path& file, const std::string& what) {
  if (!isInside(file, temporaryDirectory_)) violation(what + ": file outside the temporary folder: " + file.string());
  // lstat makes a symbolic link fail the regular-file test. Mode 0600 passes, while 0644 & 077 =
  // 044 is reported. Nothing is thrown here, so the caller goes on after a breach.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) violation(what + ": no regular file at " + file.string());
  else if ((st.st_mode & 077) != 0) violation(what + ": file readable by others: " + file.string());
}

std::string SystemHost::fetchContents(const ItemIdentifier& identifier, std::optional<ItemVersion> version) {
  Reply<std::optional<std::filesystem::path>, std::optional<Item>, std::optional<Error>> reply(this, "contents");
  extension_.fetchContents(identifier, version, reply.handler());
  auto [file, item, error] = reply.wait();
  if (error) throw *error;
  if (!file || !item) throw Error(std::string(kCocoaErrorDomain), -1, "contents completed without file or item");
  checkHandedOverFile(*file, "contents");
  // In place before the calls below that can throw, and destroyed only after the bytes have been
  // read.
  const HandedOverFile handedOver(*file, temporaryDirectory_);
  const auto size = std::filesystem::file_size(*file);
  if (item->documentSize && std::uint64_t(*item->documentSize) != size)
    violation("contents: file of " + std::to_string(size) + " bytes for an item of " +
              std::to_string(*item->documentSize));
  auto bytes = readFile(*file, 0, size);
  // Also checks that size and date did not change under a content version already in the replica.
  applyUpdates({*item});
  return bytes;
}

SystemHost::Partial SystemHost::fetchPartialContents(const ItemIdentifier& identifier, const ItemVersion& version,
                                                     ByteRange range, std::uint64_t alignment,
                                                     FetchContentsOptions::Bits options) {
  // Partial fetching is a separate, optional interface, so an extension without it gives a null
  // pointer here.
  auto* partial = dynamic_cast<PartialContentFetching*>(&extension_);
  if (!partial) throw Error::cocoa(CocoaErrorCode::featureUnsupported, "no partial contents");
  Reply<std::optional<std::filesystem::path>, std::optional<Item>, ByteRange, std::uint32_t, std::optional<Error>>
      reply(this, "partial contents");
  partial->fetchPartialContents(identifier, version, range, alignment, options, reply.handler());
  auto [file, item, got, flags, error] = reply.wait();
  if (error) {
    if (got != ByteRange{}) violation("partial contents: a failure with a range");
    throw *error;
  }
  if (!file || !item) throw Error(std::string(kCocoaErrorDomain), -1, "partial contents without file or item");
  checkHandedOverFile(*file, "partial contents");
  const HandedOverFile handedOver(*file, temporaryDirectory_);
  const auto length = std::filesystem::file_size(*file);
  // The range sits in the file at its own offset, not at the start: location 4096 with length 4096
  // needs a file of at least 8192 bytes.
  if (length < got.location + got.length) violation("partial contents: file shorter than the range it holds");
  // A request may reach past the end of the item. For 1000 bytes from 8000 of an 8500-byte item, a
  // range of 500 from 8000 ends at 8500 and is accepted though the request ends at 9000.
  const bool clippedAtEnd = item->documentSize && got.location + got.length == std::uint64_t(*item->documentSize);
  if (got.location > range.location || (got.location + got.length < range.location + range.length && !clippedAtEnd))
    violation("partial contents: range does not cover the request");
  return Partial{.bytes = readFile(*file, got.location, got.length), .range = got, .item = *item, .fileLength = length};
}

Item SystemHost::create(const Item& itemTemplate, const std::optional<std::filesystem::path>& contents,
                        CreateItemOptions::Bits options) {
  Reply<std::optional<Item>, ItemFields::Bits, bool, std::optional<Error>> reply(this, "create");
  // Contents and filename are both named as set, also when no contents file is passed.
  extension_.createItem(itemTemplate, ItemFields::contents | ItemFields::filename, contents, options, reply.handler());
  auto [item, pending, fetch, error] = reply.wait();
  if (error) throw *error;
  if (!item) throw Error(std::string(kCocoaErrorDomain), -1, "create completed without item");
  applyUpdates({*item});
  return *item;
}

Item SystemHost::modify(const Item& item, ItemFields::Bits changedFields,
                        const std::optional<std::filesystem::path>& contents) {
  Reply<std::optional<Item>, ItemFields::Bits, bool, std::optional<Error>> reply(this, "modify");
  // The item's own version serves as the base version, so the caller should pass the item as it
  // last received it, with the wanted fields altered.
  extension_.modifyItem(item, item.itemVersion, changedFields, contents, 0, reply.handler());
  auto [result, pending, fetch, error] = reply.wait();
  if (error) throw *error;
  if (!result) throw Error(std::string(kCocoaErrorDomain), -1, "modify completed without item");
  // A new size or date must come with a new content version, or this records a breach.
  applyUpdates({*result});
  return *result;
}

void SystemHost::remove(const ItemIdentifier& identifier, DeleteItemOptions::Bits options) {
  Reply<std::optional<Error>> reply(this, "delete");
  extension_.deleteItem(identifier, ItemVersion{}, options, reply.handler());
  auto [error] = reply.wait();
  if (error) throw *error;
  // Reached only on success; a refused deletion leaves the replica untouched. Everything below the
  // item is dropped too, whatever the options were.
  applyDeletions({identifier});
}

}  // namespace qm::fp
