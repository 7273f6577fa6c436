// Profile, quota, listing, search, folder creation, rename, move, delete and the whole-drive walk.

#include <unordered_map>

#include "Platform/Task.h"
#include "QuillmereKit/Model/PageTokenGuard.h"
#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"

namespace qm {

AccountProfile OneDriveProvider::fetchProfile() {
  const auto me =
      sendAndDecode<GraphWire::Me>(graphRequest("/me", {{"$select", "id,displayName,mail,userPrincipalName"}}));
  std::string email = me.mail.value_or(me.userPrincipalName.value_or(""));
  std::string displayName = me.displayName.value_or(email);
  return AccountProfile{.providerUserID = me.id, .email = std::move(email), .displayName = std::move(displayName)};
}

StorageQuota OneDriveProvider::fetchQuota() {
  const auto drive = sendAndDecode<GraphWire::Drive>(graphRequest("/me/drive", {{"$select", "quota"}}));
  StorageQuota quota;
  if (drive.quota) {
    quota.used = drive.quota->used.value_or(0);
    quota.total = drive.quota->total;
  }
  return quota;
}

CloudPage OneDriveProvider::list(const CloudItem& folder, const std::optional<std::string>& pageToken) {
  // A page token is a next-page link an earlier page returned. One that is not a link into Graph (it
  // may have been stored and changed outside this process) restarts the listing instead of taking
  // the token anywhere else.
  const HttpRequest request = pageToken && isGraphLink(*pageToken)
                                  ? linkRequest(*pageToken)
                                  : graphRequest(itemPath(folder.remoteID) + "/children",
                                                 {{"$top", std::to_string(kPageSize)}, {"$select", std::string(kItemFields)}});
  const auto page = sendAndDecode<GraphWire::Collection>(request);
  logSkippedEntries(folder.name, page.skipped);
  CloudPage result{.items = items(page.value)};
  // A next link that could not be followed would come back as a token, restart the listing at its
  // first page and so hand out the same link again for ever.
  if (page.nextLink) result.nextPageToken = checkedGraphLink(*page.nextLink);
  return result;
}

std::vector<CloudItem> OneDriveProvider::search(const std::string& query) {
  std::string doubled;
  for (const char c : query) {
    doubled += c;
    if (c == '\'') doubled += '\'';
  }
  const std::string path = "/me/drive/root/search(q='" + percentEncoded(doubled) + "')";
  const auto page = sendAndDecode<GraphWire::Collection>(
      graphRequest(path, {{"$top", std::to_string(kPageSize)}, {"$select", std::string(kItemFields)}}));
  return items(page.value);
}

CloudItem OneDriveProvider::createFolder(const std::string& name, const CloudItem& parent) {
  const Json body = {{"name", name}, {"folder", Json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}};
  const auto item = sendAndDecode<GraphWire::Item>(
      graphRequest(itemPath(parent.remoteID) + "/children", {}, "POST", body));
  return requireItem(item, "Missing folder metadata.");
}

CloudItem OneDriveProvider::patch(const CloudItem& item, Json body) {
  const auto updated =
      sendAndDecode<GraphWire::Item>(graphRequest(itemPath(item.remoteID), {}, "PATCH", body));
  return requireItem(updated, "Missing metadata.");
}

CloudItem OneDriveProvider::rename(const CloudItem& item, const std::string& newName) {
  return patch(item, {{"name", newName}});
}

CloudItem OneDriveProvider::move(const CloudItem& item, const CloudItem& destination) {
  // Graph takes the root's real id in a parent reference, never the pseudo id.
  const std::string parentID = resolvedID(destination);
  return patch(item, {{"parentReference", {{"id", parentID}}}});
}

void OneDriveProvider::deleteItem(const CloudItem& item) {
  send(graphRequest(itemPath(item.remoteID), {}, "DELETE"));
}

void OneDriveProvider::deleteIfUnchanged(const CloudItem& item) {
  HttpRequest request = graphRequest(itemPath(item.remoteID), {}, "DELETE");
  if (item.revision) request.headers.set("If-Match", *item.revision);
  send(request);
}

std::vector<CloudItem> OneDriveProvider::enumerateAllFiles(const CountProgress& progress) {
  // The delta feed may report an item more than once, and the last report counts: a file renamed,
  // moved or deleted between pages must appear once, as it is now, or not at all. Otherwise the
  // duplicate finder would show a file as a copy of itself.
  std::vector<std::optional<CloudItem>> files;
  std::unordered_map<std::string, size_t> indexByID;
  HttpRequest request = graphRequest("/me/drive/root/delta", {{"$select", std::string(kItemFields) + ",deleted"}});
  PageTokenGuard links;
  for (;;) {
    Task::checkCancellation();
    const auto page = sendAndDecode<GraphWire::Collection>(request);
    for (const auto& entry : page.value) {
      if (const auto earlier = indexByID.find(entry.id); earlier != indexByID.end()) {
        files[earlier->second].reset();
        indexByID.erase(earlier);
      }
      auto item = cloudItem(entry);
      if (!item || item->isFolder) continue;
      indexByID.emplace(entry.id, files.size());
      files.push_back(std::move(item));
    }
    if (progress) progress(static_cast<int>(indexByID.size()));
    if (!page.nextLink) break;
    request = linkRequest(checkedGraphLink(links.next(*page.nextLink)));
  }
  std::vector<CloudItem> result;
  result.reserve(indexByID.size());
  for (auto& file : files) {
    if (file) result.push_back(std::move(*file));
  }
  return result;
}

}  // namespace qm
