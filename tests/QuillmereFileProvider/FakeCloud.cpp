/*
 * Plays a cloud service in memory: items, contents, a change feed and a log of calls all sit in
 * one State. Each provider operation first passes through enter, which logs it and throws a
 * failure queued by the test. Helpers for the test, such as addFolder or item, skip enter and
 * leave no trace in the log. The public functions take the state's mutex themselves, while make
 * and isChild expect it to be held. Dropbox items name their parent by path, those of the other
 * services by id.
 */
#include "tests/QuillmereFileProvider/FakeCloud.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "Platform/Task.h"
#include "QuillmereKit/Model/FileNaming.h"

namespace qm::testing {

namespace {
bool isDropbox(const CloudAccount& a) { return a.provider == ProviderKind::dropbox; }
}  // namespace

// Dropbox's root has an empty id and an empty path, and the other services use the alias "root".
// The root is built on demand and is not among the stored items.
CloudItem FakeCloud::rootFolder() const {
  CloudItem root{.accountID = account().id, .provider = account().provider, .remoteID = "root",
                 .name = std::string(rootFolderName(account().provider)), .isFolder = true};
  if (isDropbox(account())) {
    root.remoteID = "";
    root.path = "";
  }
  return root;
}

// The root's path is empty, so "Photos" in it becomes "/Photos", and "a.jpg" in that becomes
// "/Photos/a.jpg".
std::string FakeCloud::childPath(const CloudItem& parent, const std::string& name) const {
  return parent.path.value_or("") + "/" + name;
}

// The caller must hold the mutex, because the counters for ids and dates move here. The item is
// returned but not stored. Each new item gets a date one step later than the one before.
CloudItem FakeCloud::make(const std::string& name, const CloudItem& parent, bool folder) const {
  CloudItem item{.accountID = account().id, .provider = account().provider,
                 .remoteID = "id" + std::to_string(state_->nextID++), .name = name, .isFolder = folder,
                 .modifiedAt = Date(state_->nextDate += 1)};
  if (isDropbox(account())) {
    item.path = childPath(parent, name);
    item.parentIDs = {parent.path.value_or("")};
  } else {
    // A child of the root is given the service's real root id and not the alias, so code under
    // test has to recognise that id as the root.
    item.parentIDs = {parent.remoteID == "root" ? state_->rootParentID : parent.remoteID};
  }
  return item;
}

CloudItem FakeCloud::addFolder(const std::string& name, const CloudItem& parent) {
  std::lock_guard lock(state_->mutex);
  CloudItem item = make(name, parent, true);
  state_->items[item.remoteID] = item;
  return item;
}

CloudItem FakeCloud::addFile(const std::string& name, const CloudItem& parent, const std::string& contents,
                             std::optional<std::string> mimeType) {
  std::lock_guard lock(state_->mutex);
  CloudItem item = make(name, parent, false);
  item.size = static_cast<std::int64_t>(contents.size());
  item.mimeType = std::move(mimeType);
  // Equal contents give equal hashes, which is enough for telling changes apart. The value is not
  // a real MD5 digest.
  item.hashes = {ContentHash{HashAlgorithm::md5, "h" + std::to_string(std::hash<std::string>()(contents))}};
  state_->items[item.remoteID] = item;
  state_->contents[item.remoteID] = contents;
  return item;
}

CloudItem FakeCloud::item(const std::string& remoteID) const {
  std::lock_guard lock(state_->mutex);
  // An unknown id throws std::out_of_range here and not a CloudError, as this is a helper for
  // tests.
  return state_->items.at(remoteID);
}

std::vector<std::string> FakeCloud::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

int FakeCloud::count(const std::string& operation) const {
  std::lock_guard lock(state_->mutex);
  // A log entry is the operation alone or the operation, a space and a detail. Requiring the space
  // keeps "fetch" from also counting "fetchItem id1".
  return int(std::count_if(state_->calls.begin(), state_->calls.end(),
                           [&](const std::string& c) { return c == operation || c.starts_with(operation + " "); }));
}

void FakeCloud::clearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

// Failures wait in a queue for each operation. Each later call takes one from the front, and once
// the queue is empty the operation works again.
void FakeCloud::fail(const std::string& operation, std::exception_ptr error) {
  std::lock_guard lock(state_->mutex);
  state_->failures[operation].push_back(std::move(error));
}

void FakeCloud::holdFetches(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->holdFetches = hold;
  state_->cv.notify_all();
}

void FakeCloud::holdDownloads(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->holdDownloads = hold;
  state_->cv.notify_all();
}

// Blocks while the flag is set, and must be called without the mutex. A cancelled task doesn't
// signal the condition variable, so the wait wakes every 5 ms to look for that.
void FakeCloud::waitWhile(bool State::*flag) {
  std::unique_lock lock(state_->mutex);
  while ((*state_).*flag) {
    if (Task::isCancelled()) throw CancellationError();
    state_->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void FakeCloud::pushBatch(ChangeBatch batch) {
  std::lock_guard lock(state_->mutex);
  state_->feed.push_back(std::move(batch));
}

void FakeCloud::enter(const std::string& operation, const std::string& detail) {
  std::lock_guard lock(state_->mutex);
  // Logged before a queued failure is thrown, so failed calls count too.
  state_->calls.push_back(detail.empty() ? operation : operation + " " + detail);
  auto& queue = state_->failures[operation];
  if (!queue.empty()) {
    auto error = queue.front();
    queue.erase(queue.begin());
    std::rethrow_exception(error);
  }
}

// Only the first parent counts. For the root, both the real root id and the alias are accepted.
bool FakeCloud::isChild(const CloudItem& item, const CloudItem& folder) const {
  if (item.parentIDs.empty()) return false;
  if (isDropbox(account())) return item.parentIDs[0] == folder.path.value_or("");
  if (folder.remoteID == "root") return item.parentIDs[0] == state_->rootParentID || item.parentIDs[0] == "root";
  return item.parentIDs[0] == folder.remoteID;
}

CloudPage FakeCloud::list(const CloudItem& folder, const std::optional<std::string>& pageToken) {
  // The first page is logged as "list root -", a later one as "list root p2".
  enter("list", folder.remoteID + " " + pageToken.value_or("-"));
  Task::checkCancellation();
  std::lock_guard lock(state_->mutex);
  // Scripted pages replace the stored tree altogether. The key is the page token, with an empty
  // one for the first page.
  if (state_->scriptedPages) {
    const auto it = state_->scriptedPages->find(pageToken.value_or(""));
    if (it == state_->scriptedPages->end()) throw CloudError::http(400, "bad page token");
    return it->second;
  }
  if (isDropbox(account()) && !folder.path) throw CloudError::invalidResponse("Dropbox folder without a path");
  std::vector<CloudItem> children;
  for (const auto& [id, item] : state_->items)
    if (isChild(item, folder)) children.push_back(item);
  // A fixed order is needed so that an offset means the same place in each call.
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::size_t start = 0;
  // A token is "p" and the offset of the next item. With 5 children and a page size of 2, the
  // first page holds items 0 and 1 and gives "p2", the second gives "p4", and the third holds the
  // last item and gives no token.
  if (pageToken) start = std::stoul(pageToken->substr(1));
  // A page size of 0 puts all children on one page.
  const std::size_t size = state_->pageSize > 0 ? std::size_t(state_->pageSize) : children.size();
  CloudPage page;
  for (std::size_t i = start; i < children.size() && i < start + size; ++i) page.items.push_back(children[i]);
  if (start + size < children.size()) page.nextPageToken = "p" + std::to_string(start + size);
  return page;
}

CloudItem FakeCloud::createFolder(const std::string& name, const CloudItem& parent) {
  enter("createFolder", name);
  // addFolder takes the mutex itself, so it must not be held here. The same goes for addFile in
  // upload.
  return addFolder(name, parent);
}

CloudItem FakeCloud::rename(const CloudItem& item, const std::string& newName) {
  enter("rename", item.remoteID + " " + newName);
  std::lock_guard lock(state_->mutex);
  auto& stored = state_->items.at(item.remoteID);
  stored.name = newName;
  // Keeps everything up to the last slash: "/a/b.txt" renamed to "c.txt" becomes "/a/" and
  // "c.txt".
  if (stored.path) stored.path = stored.path->substr(0, stored.path->rfind('/') + 1) + newName;
  return stored;
}

CloudItem FakeCloud::move(const CloudItem& item, const CloudItem& destination) {
  enter("move", item.remoteID + " " + destination.remoteID);
  std::lock_guard lock(state_->mutex);
  auto& stored = state_->items.at(item.remoteID);
  // Parent and path change together, since Dropbox children are found by the parent's path. The
  // path is built from the stored name, which may be newer than the one in the caller's copy.
  if (isDropbox(account())) {
    stored.parentIDs = {destination.path.value_or("")};
    stored.path = childPath(destination, stored.name);
  } else {
    stored.parentIDs = {destination.remoteID == "root" ? state_->rootParentID : destination.remoteID};
  }
  return stored;
}

void FakeCloud::deleteItem(const CloudItem& item) {
  enter("delete", item.remoteID);
  std::lock_guard lock(state_->mutex);
  // Deleting an item a second time therefore fails with notFound.
  if (state_->items.erase(item.remoteID) == 0) throw CloudError::notFound();
  state_->contents.erase(item.remoteID);
}

std::filesystem::path FakeCloud::download(const CloudItem& item, const std::filesystem::path& folder, bool,
                                          const FractionProgress& progress) {
  enter("download", item.remoteID);
  std::string bytes, name = item.name;
  {
    // The bytes are copied under the lock, which is released before progress runs and before the
    // wait, as both may need it.
    std::lock_guard lock(state_->mutex);
    bytes = state_->contents.at(item.remoteID);
    if (item.mimeType == "application/vnd.google-apps.document") name += ".docx";
  }
  // Half is reported before the hold, so a test can wait for it and know the download is under
  // way.
  if (progress) progress(0.5);
  waitWhile(&State::holdDownloads);
  // Checked before the file is created, so a cancelled download writes nothing into the folder.
  Task::checkCancellation();
  const auto path = FileNaming::uniqueURL(folder, name);
  std::ofstream(path, std::ios::binary) << bytes;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (progress) progress(1.0);
  return path;
}

CloudItem FakeCloud::upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                            const FractionProgress& progress) {
  enter("upload", name);
  std::stringstream bytes;
  bytes << std::ifstream(file, std::ios::binary).rdbuf();
  if (progress) progress(1.0);
  return addFile(name, parent, bytes.str());
}

// The item keeps its id, unlike after an upload. Size, date and hash all change, as they would for
// a new version.
CloudItem FakeCloud::replaceContents(const CloudItem& item, const std::filesystem::path& file,
                                     const FractionProgress& progress) {
  enter("replaceContents", item.remoteID);
  std::stringstream bytes;
  bytes << std::ifstream(file, std::ios::binary).rdbuf();
  if (progress) progress(1.0);
  std::lock_guard lock(state_->mutex);
  auto& stored = state_->items.at(item.remoteID);
  state_->contents[item.remoteID] = bytes.str();
  stored.size = static_cast<std::int64_t>(bytes.str().size());
  stored.modifiedAt = Date(state_->nextDate += 1);
  stored.hashes = {ContentHash{HashAlgorithm::md5, "h" + std::to_string(std::hash<std::string>()(bytes.str()))}};
  return stored;
}

CloudItem FakeCloud::fetchItem(const std::string& remoteID) {
  enter("fetchItem", remoteID);
  waitWhile(&State::holdFetches);
  std::lock_guard lock(state_->mutex);
  // The Dropbox root isn't stored, so its empty id must be answered before the search.
  if (isDropbox(account()) && remoteID.empty()) return rootFolder();
  const auto it = state_->items.find(remoteID);
  if (it == state_->items.end()) throw CloudError::notFound();
  return it->second;
}

void FakeCloud::prepareToFetchPickedItems() { enter("prepareToFetchPickedItems", ""); }

std::string FakeCloud::rootParentID() {
  enter("rootParentID", "");
  std::lock_guard lock(state_->mutex);
  return state_->rootParentID;
}

std::string FakeCloud::latestChangeToken() {
  enter("latestChangeToken", "");
  std::lock_guard lock(state_->mutex);
  // The token is "c" and the number of batches pushed so far, so a reader starting here sees only
  // later ones.
  return "c" + std::to_string(state_->feed.size());
}

// The number in the token is the index of the next batch. With three batches, "c1" returns the
// second with "c2" and more to come, and "c2" returns the last with "c3" and no more. "c3" gives
// an empty batch and the same token again. A token that doesn't start with "c", or is nothing but
// "c", counts as expired.
ChangeBatch FakeCloud::changes(const std::string& token) {
  enter("changes", token);
  std::lock_guard lock(state_->mutex);
  if (!token.starts_with("c") || token.size() < 2) throw CloudError::changeTokenExpired();
  const std::size_t i = std::stoul(token.substr(1));
  if (i >= state_->feed.size()) return ChangeBatch{.nextToken = token};
  ChangeBatch batch = state_->feed[i];
  batch.nextToken = "c" + std::to_string(i + 1);
  batch.hasMore = i + 1 < state_->feed.size();
  return batch;
}

}  // namespace qm::testing
