/*
 * Keeps a tree of items and their bytes in maps keyed by remote ID, and answers provider calls
 * from it. Requests first pass through record, which logs the call, throws a queued failure if
 * there is one, and otherwise runs the hook for that operation before the tree is read or changed.
 * Setup and inspection methods such as addFile and childrenOf skip that step, so they leave no
 * trace in the log. One non-recursive mutex guards the shared state; helpers ending in Locked
 * expect it to be held, while hooks run with it released.
 */
#include "tests/QuillmereFS/Volume/FakeCloudProvider.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "QuillmereKit/Content/ContentChangedError.h"

namespace qm::fs::testing {
namespace {

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

FakeCloudProvider::FakeCloudProvider(CloudAccount account, bool uniqueNames)
    : StubProvider(std::move(account)), uniqueNames_(uniqueNames) {}

CloudItem FakeCloudProvider::rootFolder() const {
  CloudItem root = StubProvider::rootFolder();
  root.remoteID = "root";
  return root;
}

// The call is logged before a failure is thrown, so failed requests show up in calls() too. A
// failure is used up by one call and keeps the hook from running; a hook stays installed for later
// calls.
void FakeCloudProvider::record(const std::string& operation, const std::string& text) {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(operation + (text.empty() ? "" : " " + text));
    const auto it = failures_.find(operation);
    if (it != failures_.end()) {
      failure = it->second;
      failures_.erase(it);
    }
  }
  if (failure) std::rethrow_exception(failure);
  runHook(operation);
}

void FakeCloudProvider::setHook(const std::string& point, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_[point] = std::move(hook);
}

void FakeCloudProvider::runHook(const std::string& point) {
  // The hook is copied out and called after the lock is released, so it can call back into this
  // provider without deadlock, or block while other threads make requests.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = hooks_.find(point); it != hooks_.end()) hook = it->second;
  }
  if (hook) hook();
}

// Only the first parent counts as an item's folder. The except ID leaves the item itself out of
// the search, so renaming it to its current name is no conflict; new items pass an empty string.
void FakeCloudProvider::checkFreeLocked(const std::string& name, const std::string& folderID,
                                        const std::string& except) const {
  if (!uniqueNames_) return;
  for (const auto& [id, item] : items_) {
    if (id != except && !item.parentIDs.empty() && item.parentIDs[0] == folderID && item.name == name) {
      throw CloudError::conflict("An item named " + name + " already exists.");
    }
  }
}

// The reference points into items_, so it holds only until that entry is erased. Callers keep the
// lock for as long as they use it.
CloudItem& FakeCloudProvider::itemLocked(const std::string& remoteID) {
  const auto it = items_.find(remoteID);
  if (it == items_.end()) throw CloudError::notFound();
  return it->second;
}

CloudItem FakeCloudProvider::addFolder(const std::string& name, const CloudItem& parent) {
  std::lock_guard lock(mutex_);
  // The counter is shared with addFile and never goes back, so a deleted item's ID is not given
  // out again.
  CloudItem item{.accountID = account().id, .provider = account().provider,
                 .remoteID = "id" + std::to_string(nextID_++), .name = name, .isFolder = true,
                 .parentIDs = {parent.remoteID}};
  items_[item.remoteID] = item;
  return item;
}

CloudItem FakeCloudProvider::addFile(const std::string& name, const CloudItem& parent, const std::string& contents,
                                     std::optional<std::string> mimeType, std::optional<std::string> webURL) {
  std::lock_guard lock(mutex_);
  CloudItem item{.accountID = account().id, .provider = account().provider,
                 .remoteID = "id" + std::to_string(nextID_++), .name = name, .isFolder = false,
                 .size = static_cast<std::int64_t>(contents.size()), .mimeType = std::move(mimeType),
                 .parentIDs = {parent.remoteID}, .webURL = std::move(webURL)};
  // Without a size, readRange has nothing to compare and skips its changed-content check for such
  // a document.
  if (item.isGoogleWorkspaceDocument()) item.size.reset();
  items_[item.remoteID] = item;
  contents_[item.remoteID] = contents;
  return item;
}

std::optional<CloudItem> FakeCloudProvider::item(const std::string& remoteID) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(remoteID);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeCloudProvider::setModifiedAt(const std::string& remoteID, Date date) {
  std::lock_guard lock(mutex_);
  itemLocked(remoteID).modifiedAt = date;
}

void FakeCloudProvider::replaceAtService(const std::string& remoteID, const std::string& contents) {
  std::lock_guard lock(mutex_);
  CloudItem& item = itemLocked(remoteID);
  item.size = static_cast<std::int64_t>(contents.size());
  // The date moves 60 seconds past the stored one, so repeated replacements keep giving later
  // dates even when the size stays the same.
  item.modifiedAt = item.modifiedAt.value_or(Date()).addingSeconds(60);
  contents_[remoteID] = contents;
}

std::vector<CloudItem> FakeCloudProvider::childrenOf(const std::string& folderID) const {
  std::lock_guard lock(mutex_);
  std::vector<CloudItem> out;
  // The result follows the map's text order of IDs, not creation order: id10 comes before id2.
  for (const auto& [id, item] : items_) {
    if (!item.parentIDs.empty() && item.parentIDs[0] == folderID) out.push_back(item);
  }
  return out;
}

std::string FakeCloudProvider::contents(const std::string& remoteID) const {
  std::lock_guard lock(mutex_);
  const auto it = contents_.find(remoteID);
  // An unknown ID and an empty file both give an empty string; item() tells them apart.
  return it == contents_.end() ? std::string() : it->second;
}

std::vector<std::string> FakeCloudProvider::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeCloudProvider::calls(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& call : calls()) {
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  }
  return out;
}

void FakeCloudProvider::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeCloudProvider::failNext(const std::string& operation, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failures_[operation] = std::move(error);
}

void FakeCloudProvider::capRangeReads(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  rangeCap_ = bytes;
}

CloudPage FakeCloudProvider::list(const CloudItem& folder, const std::optional<std::string>&) {
  record("list", folder.name);
  // The page token is ignored, since all children fit in one page. An unknown folder gives an
  // empty page, not an error.
  return CloudPage{childrenOf(folder.remoteID), std::nullopt};
}

CloudItem FakeCloudProvider::createFolder(const std::string& name, const CloudItem& parent) {
  record("createFolder", name);
  {
    // The lock ends with this block because addFolder takes the same mutex itself.
    std::lock_guard lock(mutex_);
    checkFreeLocked(name, parent.remoteID, "");
  }
  return addFolder(name, parent);
}

CloudItem FakeCloudProvider::rename(const CloudItem& item, const std::string& newName) {
  record("rename", item.name + " to " + newName);
  std::lock_guard lock(mutex_);
  // The stored item supplies the parent and is the one changed; the caller's copy may be out of
  // date and is used just for its ID and the log text.
  CloudItem& stored = itemLocked(item.remoteID);
  checkFreeLocked(newName, stored.parentIDs.at(0), stored.remoteID);
  stored.name = newName;
  return stored;
}

CloudItem FakeCloudProvider::move(const CloudItem& item, const CloudItem& destination) {
  record("move", item.name + " to " + destination.name);
  std::lock_guard lock(mutex_);
  CloudItem& stored = itemLocked(item.remoteID);
  checkFreeLocked(stored.name, destination.remoteID, stored.remoteID);
  stored.parentIDs = {destination.remoteID};
  return stored;
}

void FakeCloudProvider::deleteItem(const CloudItem& item) {
  record("delete", item.name);
  std::lock_guard lock(mutex_);
  // Called for its check alone: an item that is already gone throws not found before anything is
  // erased.
  itemLocked(item.remoteID);
  std::vector<std::string> doomed{item.remoteID};
  // Folders go with everything in them, as on the services.
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& [id, child] : items_) {
      if (!child.parentIDs.empty() && child.parentIDs[0] == doomed[i]) doomed.push_back(id);
    }
  }
  for (const auto& id : doomed) {
    items_.erase(id);
    contents_.erase(id);
  }
}

CloudItem FakeCloudProvider::upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                                    const FractionProgress&) {
  record("upload", name);
  // The file is read after record, so a hook at "upload" can still change what gets sent.
  const std::string bytes = readFile(file);
  {
    std::lock_guard lock(mutex_);
    checkFreeLocked(name, parent.remoteID, "");
    // As the services do, nothing is created in a folder that is gone.
    if (parent.remoteID != rootFolder().remoteID) itemLocked(parent.remoteID);
  }
  CloudItem created = addFile(name, parent, bytes);
  runHook("upload:done");
  return created;
}

CloudItem FakeCloudProvider::replaceContents(const CloudItem& item, const std::filesystem::path& file,
                                             const FractionProgress&) {
  record("replaceContents", item.name);
  const std::string bytes = readFile(file);
  std::unique_lock lock(mutex_);
  CloudItem& stored = itemLocked(item.remoteID);
  stored.size = static_cast<std::int64_t>(bytes.size());
  // Each replacement gets its own date: Date(1001.0) for the first, Date(1002.0) for the next.
  stored.modifiedAt = Date(1000.0 + version_++);
  contents_[stored.remoteID] = bytes;
  // Copied before unlocking, because the hook may delete or change the item and the answer must
  // show it as this call left it.
  const CloudItem replaced = stored;
  lock.unlock();
  runHook("replaceContents:done");
  return replaced;
}

CloudItem FakeCloudProvider::fetchItem(const std::string& remoteID) {
  record("fetchItem", remoteID);
  std::lock_guard lock(mutex_);
  return itemLocked(remoteID);
}

std::string FakeCloudProvider::readRange(const CloudItem& item, std::int64_t offset, std::int64_t length) {
  record("readRange", item.name + " " + std::to_string(offset) + " " + std::to_string(length));
  std::lock_guard lock(mutex_);
  const auto it = contents_.find(item.remoteID);
  if (it == contents_.end()) throw CloudError::notFound();
  const auto size = static_cast<std::int64_t>(it->second.size());
  // Only sizes are compared, so new content of equal length passes unnoticed.
  if (item.size && *item.size != size) throw ContentChangedError(size);
  // Reading at or past the end gives an empty string; substr would throw for an offset beyond the
  // size.
  if (offset >= size) return {};
  // With 10 bytes stored, offset 8 and length 4 give min(4, 2) = 2 bytes; a cap of 1 then cuts
  // that to 1.
  std::int64_t n = std::min(length, size - offset);
  if (rangeCap_) n = std::min(n, *rangeCap_);
  return it->second.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
}

}  // namespace qm::fs::testing
