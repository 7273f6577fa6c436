/*
 * Keeps a cloud tree in maps keyed by remote id, where a folder's children are found by comparing
 * parent ids. Most provider operations first pass through record(), which logs and counts the call
 * and may throw, and only then read or change the tree. The seeding methods skip that step, so
 * building a tree leaves no trace in the call list. One non-recursive mutex guards all the state,
 * so a method must not hold it while calling another that locks.
 */
#include "tests/support/InMemoryProvider.h"

#include <fstream>
#include <sstream>

#include "QuillmereKit/Model/FileNaming.h"

namespace qm::testing {

InMemoryProvider::InMemoryProvider(CloudAccount account, ProviderCapabilities capabilities)
    : StubProvider(std::move(account), capabilities) {}

CloudItem InMemoryProvider::rootFolder() const {
  CloudItem root = StubProvider::rootFolder();
  // Gives top-level items a parent id to match; generated ids have the form "id1", so they cannot
  // collide with it.
  root.remoteID = "root";
  return root;
}

void InMemoryProvider::record(const std::string& operation, const std::string& detail) {
  std::lock_guard lock(mutex_);
  calls_.push_back(operation + " " + detail);
  // Logged and counted before the check, so a failed call still shows up in calls(). With
  // failFrom("upload", 3), the first two uploads pass, and the third and all later ones throw.
  const int n = ++callCounts_[operation];
  const auto it = failFrom_.find(operation);
  if (it != failFrom_.end() && n >= it->second) throw CloudError::http(500, operation + " failed");
}

void InMemoryProvider::failFrom(const std::string& operation, int call) {
  std::lock_guard lock(mutex_);
  // Counting starts with the provider, not here: after two uploads, a limit of 3 already fails the
  // next one.
  failFrom_[operation] = call;
}

CloudItem InMemoryProvider::makeItem(const std::string& name, const CloudItem& parent, bool folder) {
  std::lock_guard lock(mutex_);
  // Names are not checked for duplicates; two items of one name in one folder differ by id.
  CloudItem item{.accountID = account().id, .provider = account().provider,
                 .remoteID = "id" + std::to_string(nextID_++), .name = name, .isFolder = folder,
                 .parentIDs = {parent.remoteID}};
  items_[item.remoteID] = item;
  return item;
}

CloudItem InMemoryProvider::addFolder(const std::string& name, const CloudItem& parent) {
  return makeItem(name, parent, true);
}

CloudItem InMemoryProvider::addFile(const std::string& name, const CloudItem& parent, const std::string& contents) {
  CloudItem item = makeItem(name, parent, false);
  // Locked only now, because makeItem() takes the same mutex.
  std::lock_guard lock(mutex_);
  item.size = static_cast<std::int64_t>(contents.size());
  items_[item.remoteID] = item;
  contents_[item.remoteID] = contents;
  return item;
}

std::vector<CloudItem> InMemoryProvider::children(const CloudItem& folder) const {
  std::lock_guard lock(mutex_);
  std::vector<CloudItem> out;
  // The order is that of the ids as strings, not of creation: "id10" comes before "id2". Only the
  // first parent counts.
  for (const auto& [id, item] : items_) {
    if (!item.parentIDs.empty() && item.parentIDs[0] == folder.remoteID) out.push_back(item);
  }
  return out;
}

std::string InMemoryProvider::contents(const CloudItem& file) const {
  std::lock_guard lock(mutex_);
  const auto it = contents_.find(file.remoteID);
  // Empty also for folders, unknown ids and items stored by put() without contents.
  return it == contents_.end() ? std::string() : it->second;
}

std::vector<std::string> InMemoryProvider::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

CloudItem InMemoryProvider::put(CloudItem item) {
  std::lock_guard lock(mutex_);
  // The contents map is left alone, so a file that is renamed or moved this way keeps its bytes.
  items_[item.remoteID] = item;
  return item;
}

void InMemoryProvider::erase(const std::string& remoteID) {
  std::lock_guard lock(mutex_);
  items_.erase(remoteID);
  contents_.erase(remoteID);
}

void InMemoryProvider::setListHook(std::function<void(const CloudItem& folder)> hook) {
  std::lock_guard lock(mutex_);
  listHook_ = std::move(hook);
}

void InMemoryProvider::setQuota(std::optional<StorageQuota> quota) {
  std::lock_guard lock(mutex_);
  quota_ = quota;
}

StorageQuota InMemoryProvider::fetchQuota() {
  record("fetchQuota", "");
  std::lock_guard lock(mutex_);
  if (!quota_) throw CloudError::http(500, "no quota");
  return *quota_;
}

CloudPage InMemoryProvider::list(const CloudItem& folder, const std::optional<std::string>&) {
  std::function<void(const CloudItem&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called without it, so the hook may block or use the provider
    // itself.
    hook = listHook_;
  }
  // Runs before record(), so a hook that throws leaves the call out of the log and the count.
  if (hook) hook(folder);
  record("list", folder.name);
  return CloudPage{children(folder), std::nullopt};
}

CloudItem InMemoryProvider::createFolder(const std::string& name, const CloudItem& parent) {
  record("createFolder", name);
  return addFolder(name, parent);
}

std::optional<CloudItem> InMemoryProvider::copy(const CloudItem& item, const CloudItem& destination) {
  record("copy", item.name);
  if (item.isFolder) {
    const CloudItem copied = addFolder(item.name, destination);
    // Each child goes through copy() and is recorded: a folder with two files makes three "copy"
    // entries. A failure partway leaves the items copied so far in place.
    for (const auto& child : children(item)) copy(child, copied);
    return copied;
  }
  return addFile(item.name, destination, contents(item));
}

std::filesystem::path InMemoryProvider::download(const CloudItem& item, const std::filesystem::path& folder, bool,
                                                 const FractionProgress& progress) {
  record("download", item.name);
  const auto target = FileNaming::uniqueURL(folder, item.name);
  // The temporary stream closes at the end of this statement, so the file is complete when
  // progress is reported.
  std::ofstream(target, std::ios::binary) << contents(item);
  if (progress) progress(0.5);
  return target;
}

CloudItem InMemoryProvider::upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                                   const FractionProgress& progress) {
  record("upload", name);
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // Reported before the item is added, so a callback that looks at the tree does not find the new
  // file yet.
  if (progress) progress(0.5);
  return addFile(name, parent, bytes.str());
}

CloudItem InMemoryProvider::fetchItem(const std::string& remoteID) {
  // Not passed to record(), so lookups do not appear in calls() and failFrom() has no effect on
  // them.
  std::lock_guard lock(mutex_);
  const auto it = items_.find(remoteID);
  if (it == items_.end()) throw CloudError::notFound();
  return it->second;
}

}  // namespace qm::testing
